#ifndef CONSOLEOUTPUT_H
#define CONSOLEOUTPUT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class QIODevice;

// The uploader writes one line per event on standard output and flushes it at
// once, so that its lines interleave correctly with anything else on the terminal.
// Every line leaves without control characters and escape sequences (line feeds
// and tabs stay) and with every registered secret replaced by "[redacted]": a
// server may echo anything, the Authorization header included.
void printLine(const QString &text);
// Bytes as they came (a server's body), cleaned as above but not converted.
void printLine(const QByteArray &bytes);
// The same cleaning for a line on standard error.
void printErrorLine(const QString &text);
// Our own messages carry the tool's name, as GNU tools' do; the fixed texts do not.
QString ours(const QString &message);

// Received bytes taken as 8-bit text: everything before the first zero byte.
QByteArray upToFirstZero(const QByteArray &bytes);
// printLine(upToFirstZero(all of device from its start)), without holding it whole:
// it goes out in pieces cut after a line feed (an escape sequence may span lines,
// so a piece holding one runs on to the end).
void printLinesOf(QIODevice &device);

// The bytes without escape sequences (CSI, OSC, DCS and two-byte ones), C0 and
// C1 control characters and DEL; line feeds and tabs stay when keepLines.
QByteArray withoutControls(const QByteArray &bytes, bool keepLines = true);

// An error page as one line: the first line of its text (tags, head, scripts
// and styles left out) that does not merely repeat reason, at most
// maximumLength bytes; empty for an empty page.
QByteArray firstLineOfText(const QByteArray &page, const QByteArray &reason = QByteArray(), int maximumLength = 200);

// While an object lives, the forms of its Base64 credentials never appear in
// the output: the Base64 text, the decoded "user:password", the password, and
// their percent-encoded forms.
class RedactedCredentials {
public:
  explicit RedactedCredentials(const QString &base64Credentials);
  ~RedactedCredentials();
  RedactedCredentials(const RedactedCredentials &) = delete;
  RedactedCredentials &operator=(const RedactedCredentials &) = delete;

  QList<QByteArray> forms() const { return _forms; }

private:
  QList<QByteArray> _forms;
};

#endif
