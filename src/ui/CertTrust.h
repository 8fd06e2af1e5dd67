#pragma once
// The window's question about a TLS server's certificate that nobody vouches for.
#include <QString>

#include "run/ServerTrust.h"

class QWidget;

// The question's text: host, why it is not trusted, subject, issuer, validity, fingerprint.
QString CertQuestionText(const platform::CertInfo& info);
// The question in a modal message box over parent, with the buttons Once, Always and Cancel.
CertAnswer AskAboutCertificate(QWidget* parent, const platform::CertInfo& info);
