// Where a folder is, told from the login folder alone, so that a parked connection can go
// straight there.
#include <gtest/gtest.h>

#include <string>

#include "engine/FTP_Folders.h"

namespace {

TEST(FolderFromLogin, JoinsOrLeavesItToTheWalk) {
    struct Case {
        std::string login, folder, expected;
    };
    const Case cases[] = {
        {"/home/u", "site/img", "/home/u/site/img"},
        {"/", "site", "/site"},  // no doubled slash after the root
        {"/home/u/", "site", "/home/u/site"},
        {"/home/u", "", "/home/u"},
        {"/home/u", "/srv/www", "/srv/www"},  // a leading slash is the server's root
        {"", "/srv/www", "/srv/www"},
        {"", "site", ""},         // the server did not say where it logged us in
        {"C:/ftp", "site", ""},   // not a path we can join to
        {"/home/u", "a\\b", ""},  // backslashes: only the walk splits them
        {"/home/u", "\\a\\b", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remotedir::FromLogin(c.login, c.folder), c.expected)
            << "\"" << c.login << "\" + \"" << c.folder << "\"";
}

}  // namespace
