#pragma once
// The window's side of SSH host keys and key files: the question about an unknown host key, the
// error box of a changed or revoked one, and the question for a key file's passphrase.
#include <QString>

#include <optional>
#include <string>

#include "run/HostKeyTrust.h"

class QWidget;

// The question's text: host and port, key type, SHA-256 fingerprint, other key types known.
QString HostKeyQuestionText(const THostKeyInfo& info);
// The question in a modal message box over parent, with the buttons Once, Always and Cancel;
// Cancel is the default and Escape.
HostKeyAnswer AskAboutHostKey(QWidget* parent, const THostKeyInfo& info);
// A refused host key in a modal error box: there is nothing to ask.
void ShowRefusedHostKey(QWidget* parent, const std::string& message);
// The passphrase of an encrypted key file, asked in a modal dialog over parent; nothing on
// Cancel. The dialog keeps no copy once it returns.
std::optional<std::string> AskForPassphrase(QWidget* parent, const std::string& keyFile);
