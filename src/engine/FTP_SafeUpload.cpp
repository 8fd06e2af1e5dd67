#include "engine/FTP_SafeUpload.h"

#include "common/HvCommon.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_TempNames.h"
#include "session/Session.h"

namespace safeupload {

namespace {
// SIZE of name: the bytes, -1 when the server says there is no such file, -2 when the server
// has no SIZE.
int64_t SizeOnServer(TFTP_TempFiles& temps, const std::string& host, const std::string& name,
                     session::Session& client) {
    if (temps.SizeRefused(host))
        return -2;
    try {
        return client.Size(name);
    } catch (const session::Error& e) {
        listings::RefusedOnly(e, client);
        if (listings::NotImplemented(e)) {
            temps.SetSizeRefused(host);
            return -2;
        }
        return -1;
    }
}

std::string Quote(const std::string& name) {
    return "\"" + name + "\"";
}
}  // namespace

void SafeStore(TFTP_TempFiles& temps, TFTP_Incremental* incr, const std::string& host,
               const std::string& folder, const std::string& localPath, const std::string& name,
               session::Session& client, int64_t& resumedAt, struct stat& opened,
               int64_t& serverSize, std::optional<int64_t>& serverTime) {
    resumedAt = 0;
    serverSize = -1;
    serverTime.reset();
    std::string temp = temps.TempFor(folder, name, localPath);
    struct stat st {};
    if (::stat(localPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // The store says what is wrong with it, before anything is sent.
        client.Store(localPath, temp, 0, &opened);
        st = opened;
    }
    const TLocalIdentity local = IdentityOf(st);
    // An earlier temporary file is resumed only when our own record (the journal's, or the
    // size and time an older version put in its name) says it holds the start of this very
    // file, and no other file of the run has claimed it; every other one of ours is removed.
    std::string resumeFrom;
    for (const TFTP_TempFiles::TTempFile& t : temps.TempsOf(host, folder, name, localPath)) {
        bool fits = false;
        if (t.Legacy) {
            int64_t size = 0, mtime = 0;
            std::string part;
            fits = t.LegacyOwn && ParseLegacyTempName(t.Listed.Name, size, mtime, part) &&
                   size == st.st_size && mtime == st.st_mtim.tv_sec;
        } else {
            fits = t.Recorded && t.Recorded->TempName == temp && t.Recorded->Local == local;
        }
        if (fits && resumeFrom.empty() && temps.ClaimTemp(folder, t.Listed.Name, localPath)) {
            resumeFrom = t.Listed.Name;
            continue;
        }
        // Another file of the same name (folders flattened) may resume an older version's.
        if (t.Legacy && !temps.ClaimTemp(folder, t.Listed.Name, localPath))
            continue;
        listings::DeleteIfThere(t.Listed.Name, client);
        if (temps.Journal && !t.Legacy)
            temps.Journal->ForgetTemp(folder, t.Listed.Name);
    }
    if (!resumeFrom.empty()) {
        // The listing may be old: the server shows what it holds now, on this connection.
        const int64_t held = SizeOnServer(temps, host, resumeFrom, client);
        if (held > 0 && held < st.st_size) {
            resumedAt = held;
            temp = resumeFrom;  // an older version's name goes on being used until published
        } else if ((held != -1 && resumeFrom != temp) || held > st.st_size) {
            // Too long, empty, whole but never published, or not to be checked: sent afresh.
            listings::DeleteIfThere(resumeFrom, client);
        }
    }
    if (temps.Journal)
        temps.Journal->RecordTemp({folder, temp, name, localPath, local});
    client.Store(localPath, temp, resumedAt, &opened);
    // The resumed part belongs to the file as it was looked at before the store.
    if (resumedAt > 0 && !(IdentityOf(opened) == local))
        throw session::Error("The file \"" + localPath +
                                 "\" changed while it was sent (it changed before the store "
                                 "resumed it).");
    serverSize = SizeOnServer(temps, host, temp, client);
    if (serverSize == -2) {
        serverSize = -1;
    } else if (serverSize != opened.st_size) {
        throw session::Error(
            "The server holds " +
            (serverSize < 0 ? std::string("no file") : std::to_string(serverSize) + " bytes") +
            " under " + Quote(temp) + " after its store, not the " +
            std::to_string(opened.st_size) + " bytes of \"" + localPath +
            "\"; it was not published.");
    }
    // The time goes on the temporary file, which is ours alone: set or read by the file's own
    // name after the rename, it could be another client's copy that took the name meanwhile.
    if (incr)
        serverTime = incremental::AfterStore(*incr, host, temp, client, opened.st_mtim.tv_sec,
                                             listings::NowUtc());
    // Only a refused RNTO can mean that the file is in the way: a refused RNFR means the
    // temporary file is not there, and nothing is deleted then.
    client.RenameFrom(temp);
    try {
        client.RenameTo(name);
    } catch (const session::Error& e) {
        listings::RefusedOnly(e, client);
        // Some servers will not rename over an existing file: the old one goes first, when
        // the server shows it is there.
        const int64_t there = SizeOnServer(temps, host, name, client);
        const std::optional<TRemoteEntry> listed = temps.Listings->Entry(host, folder, name);
        const bool exists = there >= 0 || (there == -2 && listed && listed->IsFile);
        if (!exists)
            throw;
        client.Delete(name);
        client.RenameFrom(temp);
        client.RenameTo(name);
        temps.NoRenameOver(host);
    }
    if (temps.Journal)
        temps.Journal->ForgetTemp(folder, temp);
}

}  // namespace safeupload
