#pragma once
// Publishing only complete files: the store under a temporary name, its resume, the checks of
// what the server holds, and the rename to the file's own name.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/FTP_Incremental.h"
#include "engine/FTP_TempFiles.h"

namespace safeupload {
// Stores the file under its temporary name, resuming our own earlier temporary file when the
// local file has not changed since and the server shows the part it holds, checks that the
// server holds the whole file, then renames it to name. resumedAt gets the offset a resumed
// store began at, 0 otherwise; opened the local file's status as the store opened it;
// serverSize the size the server showed after the store (-1: it has no SIZE); serverTime the
// copy's time on the server where it was set or read (skipping unchanged files only: incr
// set).
void SafeStore(TFTP_TempFiles& temps, TFTP_Incremental* incr, const std::string& host,
               const std::string& folder, const std::string& localPath, const std::string& name,
               session::Session& client, int64_t& resumedAt, struct stat& opened,
               int64_t& serverSize, std::optional<int64_t>& serverTime);
}  // namespace safeupload
