#include "engine/FTP_Folders.h"

#include "common/HvCommon.h"

namespace remotedir {

std::string FromLogin(const std::string& loginDir, const std::string& folder) {
    // A Windows-style path is left to the walk, which splits it at its backslashes.
    if (folder.find('\\') != std::string::npos)
        return {};
    if (!folder.empty() && folder.front() == '/')
        return folder;
    if (loginDir.empty() || loginDir.front() != '/')
        return {};
    if (folder.empty())
        return loginDir;
    return loginDir.back() == '/' ? loginDir + folder : loginDir + "/" + folder;
}

bool MakeAndEnter(session::Session& ftp, const std::atomic<bool>& stopped,
                  const std::string& folder) {
    // A failed MKD may only mean that another connection has just made the folder.
    try {
        ftp.MakeAndChangeDir(folder);
        return true;
    } catch (const std::exception&) {
        if (!stopped && !ftp.Connected())
            throw;
    }
    return false;
}

TDirect EnterDirect(session::Session& ftp, const std::atomic<bool>& stopped,
                    const std::string& target, bool known, bool ahead) {
    if (ahead && ftp.EnterAhead(target, !known))
        return TDirect::Entered;
    bool entered = false;
    // A folder no connection of the run has been in may be new: where the server takes
    // commands ahead of their turn, MKD and CWD go out together, one round trip whether it
    // was there or not.
    if (known || !ftp.SendsAhead()) {
        try {
            ftp.ChangeDir(target);
            entered = true;
        } catch (const std::exception&) {
            if (!ftp.Connected())
                return TDirect::Lost;
        }
    }
    try {
        if (!entered && !stopped && MakeAndEnter(ftp, stopped, target))
            entered = true;
    } catch (const std::exception&) {
        if (!ftp.Connected())
            return TDirect::Lost;
    }
    if (entered)
        return TDirect::Entered;
    return stopped ? TDirect::Stopped : TDirect::Missing;
}

namespace {

// The parts of folder between its separators ('/', or '\' when it holds no '/'), without the
// empty ones; fromRoot tells whether it starts with a separator.
TStrings SplitFolder(const std::string& folder, bool& fromRoot) {
    std::string sep;
    if (folder.find('/') != std::string::npos)
        sep = "/";
    else if (folder.find('\\') != std::string::npos)
        sep = "\\";
    TStrings parts;
    if (sep.empty())
        parts.push_back(folder);
    else
        SplitToList(folder, sep, parts, false);
    // A leading separator means the server's root; doubled separators add nothing. Neither may
    // become a command with an empty argument, which servers refuse.
    fromRoot = !sep.empty() && folder.compare(0, sep.size(), sep) == 0;
    TStrings comps;
    for (auto& p : parts)
        if (!p.empty())
            comps.push_back(std::move(p));
    return comps;
}

}  // namespace

bool Enter(session::Session& ftp, const std::atomic<bool>& stopped, const std::string& folder,
           bool knownMissing, bool makeWhole, std::string& errorText) {
    if (folder.empty())
        return true;
    if (stopped)
        return true;
    // Once the control connection is gone (the server closed it, said 421, or went silent),
    // no further folder command can succeed: the failure that lost it ends the walk, and the
    // worker reports it like any other failure of the upload.
    const auto lostConnection = [&] { return !stopped && !ftp.Connected(); };
    if (!knownMissing) {
        try {
            ftp.ChangeDir(folder);
            return true;
        } catch (const std::exception&) {
            if (lostConnection())
                throw;
        }
        // With reuse or passive mode a missing folder is made in one step: the walk of the
        // source tree reaches a folder's parent before the folder, so the parent is usually
        // there. Only the part-by-part walk handles backslashes.
        if (makeWhole && folder.find('\\') == std::string::npos) {
            if (stopped)
                return true;
            if (MakeAndEnter(ftp, stopped, folder))
                return true;
        }
    }

    bool fromRoot = false;
    const TStrings comps = SplitFolder(folder, fromRoot);
    if (fromRoot) {
        if (stopped)
            return false;
        try {
            ftp.ChangeDir("/");
        } catch (const std::exception& e) {
            if (lostConnection())
                throw;
            errorText =
                " Error to set / folder on FTP server for uploading. " + std::string(e.what());
            return false;
        }
        if (comps.empty())
            return true;
    }

    bool result = false;
    for (size_t i = 0; i < comps.size(); ++i) {
        const std::string& c = comps[i];
        const bool last = i + 1 == comps.size();
        if (stopped)
            break;
        try {
            ftp.ChangeDir(c);
            result = last;
            continue;
        } catch (const std::exception&) {
            if (lostConnection())
                throw;
        }
        bool made = true;
        std::string makeError;
        if (!stopped) {
            try {
                ftp.MakeDir(c);
            } catch (const std::exception& e) {
                if (lostConnection())
                    throw;
                made = false;
                makeError = e.what();
            }
        }
        if (stopped)
            break;
        // Another connection may have created the folder just now: entering it still works.
        try {
            ftp.ChangeDir(c);
            result = last;
        } catch (const std::exception& e) {
            if (lostConnection())
                throw;
            errorText =
                made ? " Error to set " + c + " folder on FTP server for uploading. " +
                           std::string(e.what())
                     : " Error to make " + c + " folder on FTP server for uploading. " + makeError;
            break;
        }
    }
    return result;
}

bool EnterExisting(session::Session& ftp, const std::atomic<bool>& stopped,
                   const std::string& folder) {
    if (folder.empty() || stopped)
        return true;
    const auto lostConnection = [&] { return !stopped && !ftp.Connected(); };
    try {
        ftp.ChangeDir(folder);
        return true;
    } catch (const std::exception&) {
        if (lostConnection())
            throw;
    }
    // A backslash path is entered part by part, as Enter would.
    if (folder.find('\\') == std::string::npos)
        return false;
    bool fromRoot = false;
    const TStrings comps = SplitFolder(folder, fromRoot);
    try {
        if (fromRoot)
            ftp.ChangeDir("/");
        for (const std::string& c : comps) {
            if (stopped)
                return false;
            ftp.ChangeDir(c);
        }
    } catch (const std::exception&) {
        if (lostConnection())
            throw;
        return false;
    }
    return true;
}

}  // namespace remotedir
