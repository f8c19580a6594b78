/*
 * Checks the conversion between QString and the framework's std::string text in both directions.
 * Decoding takes the bytes as UTF-8 if the whole text is valid; otherwise each byte becomes the
 * character of the same number, as in Latin-1. Encoding is expected to give UTF-8, which is why a
 * round trip returns the same text. Expected strings are built from UTF-16 code units and inputs
 * from raw bytes, so the results don't depend on the conversions under test or on the encoding of
 * the source file.
 */
#include <orv/Text.h>

#include <QtTest>

#include <string>

namespace {

// Expected text spelled as UTF-16 code units, independent of any decoder.
QString units(std::initializer_list<char16_t> codeUnits) {
  // Units are appended one by one, so a character outside the BMP takes two entries and counts as
  // two in size().
  QString text;
  for (char16_t unit : codeUnits)
    text.append(QChar(unit));
  return text;
}

// Passes the size along, since building the string from the pointer alone would stop at the first
// NUL byte.
std::string bytes(const QByteArray &array) { return std::string(array.constData(), std::size_t(array.size())); }

} // namespace

class FrameworkTextTest : public QObject {
  Q_OBJECT

private slots:
  void decodesFrameworkText_data();
  void decodesFrameworkText();
  void decodesCString_data();
  void decodesCString();
  void encodesAsUtf8_data();
  void encodesAsUtf8();
  void roundTripKeepsQtText_data();
  void roundTripKeepsQtText();
};

// The utf8 column is the answer expected from isValidUtf8, and it also decides how expected is
// spelled: real characters when true, one unit per input byte when false.
void FrameworkTextTest::decodesFrameworkText_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<bool>("utf8");
  QTest::addColumn<QString>("expected");

  QTest::newRow("empty") << QByteArray("") << true << QString();
  QTest::newRow("ASCII") << QByteArray("Degree Measure") << true
                         << units({'D', 'e', 'g', 'r', 'e', 'e', ' ', 'M', 'e', 'a', 's', 'u', 'r', 'e'});
  QTest::newRow("two-byte UTF-8") << QByteArray("Caf\xc3\xa9") << true << units({'C', 'a', 'f', 0x00E9});
  // The literal is split because 5 is a hex digit and would be read as part of the last escape.
  QTest::newRow("three-byte UTF-8") << QByteArray("\xe2\x82\xac"
                                                  "5")
                                    << true << units({0x20AC, '5'});
  // One code point becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
  // give 0xD83D and whose lower ten give 0xDE00.
  QTest::newRow("four-byte UTF-8") << QByteArray("\xf0\x9f\x98\x80") << true << units({0xD83D, 0xDE00});
  QTest::newRow("largest code point") << QByteArray("\xf4\x8f\xbf\xbf") << true << units({0xDBFF, 0xDFFF});
  // This row and the next are the neighbours of the surrogate range D800 to DFFF, which UTF-8 must
  // not encode. A range check that is off by one would reject one of them.
  QTest::newRow("last before surrogates") << QByteArray("\xed\x9f\xbf") << true << units({0xD7FF});
  QTest::newRow("first after surrogates") << QByteArray("\xee\x80\x80") << true << units({0xE000});
  QTest::newRow("U+FFFF") << QByteArray("\xef\xbf\xbf") << true << units({0xFFFF});
  // The smallest value of each length is still valid; the overlong rows below hold the values just
  // under these limits.
  QTest::newRow("smallest two-byte form") << QByteArray("\xc2\x80") << true << units({0x0080});
  QTest::newRow("smallest three-byte form") << QByteArray("\xe0\xa0\x80") << true << units({0x0800});
  QTest::newRow("smallest four-byte form") << QByteArray("\xf0\x90\x80\x80") << true << units({0xD800, 0xDC00});
  // The length 3 is given because the constructor would otherwise stop at the NUL and leave just
  // "a".
  QTest::newRow("embedded NUL") << QByteArray("a\0b", 3) << true << units({'a', 0, 'b'});

  QTest::newRow("Latin-1 letter") << QByteArray("Caf\xe9") << false << units({'C', 'a', 'f', 0x00E9});
  // One bad byte changes the reading of the whole text: C3 A9 alone would be one letter, but the
  // E9 after it makes all three bytes separate characters.
  QTest::newRow("Latin-1 after valid UTF-8") << QByteArray("\xc3\xa9\xe9") << false << units({0x00C3, 0x00A9, 0x00E9});
  QTest::newRow("overlong slash, two bytes") << QByteArray("\xc0\xaf") << false << units({0x00C0, 0x00AF});
  QTest::newRow("overlong two-byte C1") << QByteArray("\xc1\xbf") << false << units({0x00C1, 0x00BF});
  QTest::newRow("overlong slash, three bytes")
      << QByteArray("\xe0\x80\xaf") << false << units({0x00E0, 0x0080, 0x00AF});
  QTest::newRow("overlong three-byte maximum")
      << QByteArray("\xe0\x9f\xbf") << false << units({0x00E0, 0x009F, 0x00BF});
  QTest::newRow("overlong slash, four bytes")
      << QByteArray("\xf0\x80\x80\xaf") << false << units({0x00F0, 0x0080, 0x0080, 0x00AF});
  QTest::newRow("overlong four-byte maximum")
      << QByteArray("\xf0\x8f\xbf\xbf") << false << units({0x00F0, 0x008F, 0x00BF, 0x00BF});
  QTest::newRow("high surrogate") << QByteArray("\xed\xa0\x80") << false << units({0x00ED, 0x00A0, 0x0080});
  QTest::newRow("low surrogate") << QByteArray("\xed\xbf\xbf") << false << units({0x00ED, 0x00BF, 0x00BF});
  // Each half of the pair is encoded as three bytes of its own. That is not UTF-8, so six units
  // are expected and not the one character the pair stands for.
  QTest::newRow("encoded surrogate pair")
      << QByteArray("\xed\xa0\xbd\xed\xb8\x80") << false << units({0x00ED, 0x00A0, 0x00BD, 0x00ED, 0x00B8, 0x0080});
  // The first value past the limit: F4 may be followed by 8F at most, as in the "largest code
  // point" row.
  QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false << units({0x00F4, 0x0090, 0x0080, 0x0080});
  QTest::newRow("five-byte form") << QByteArray("\xf8\x88\x80\x80\x80") << false
                                  << units({0x00F8, 0x0088, 0x0080, 0x0080, 0x0080});
  // A sequence cut off at the end must be rejected without reading past the text.
  QTest::newRow("truncated two-byte at end") << QByteArray("ab\xc3") << false << units({'a', 'b', 0x00C3});
  QTest::newRow("truncated three-byte at end") << QByteArray("\xe2\x82") << false << units({0x00E2, 0x0082});
  // Here the missing byte is replaced by an ordinary letter, which must survive as its own
  // character.
  QTest::newRow("truncated four-byte before ASCII")
      << QByteArray("\xf0\x9f\x98x") << false << units({0x00F0, 0x009F, 0x0098, 'x'});
  QTest::newRow("lone continuation byte") << QByteArray("\x80") << false << units({0x0080});
  QTest::newRow("byte FF") << QByteArray("\xff") << false << units({0x00FF});
  QTest::newRow("byte FE") << QByteArray("\xfe"
                                         "a")
                           << false << units({0x00FE, 'a'});
}

void FrameworkTextTest::decodesFrameworkText() {
  QFETCH(QByteArray, input);
  QFETCH(bool, utf8);
  QFETCH(QString, expected);

  const std::string text = bytes(input);
  QCOMPARE(orv::isValidUtf8(text), utf8);
  const QString decoded = orv::fromFrameworkText(text);
  // Comparing the sizes first makes a wrong number of units show up as plain numbers.
  QCOMPARE(decoded.size(), expected.size());
  QCOMPARE(decoded, expected);
}

void FrameworkTextTest::decodesCString_data() {
  // The null column is needed because constData() of an empty QByteArray still returns a valid
  // pointer.
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<bool>("null");
  QTest::addColumn<QString>("expected");

  QTest::newRow("null pointer") << QByteArray() << true << QString();
  QTest::newRow("UTF-8") << QByteArray("Zo\xc3\xab") << false << units({'Z', 'o', 0x00EB});
  QTest::newRow("Latin-1") << QByteArray("Zo\xeb") << false << units({'Z', 'o', 0x00EB});
}

void FrameworkTextTest::decodesCString() {
  QFETCH(QByteArray, input);
  QFETCH(bool, null);
  QFETCH(QString, expected);

  const QString decoded = orv::fromFrameworkText(null ? static_cast<const char *>(nullptr) : input.constData());
  // QString treats null and empty as equal in a comparison, so nullness is checked separately.
  // Only the null pointer may give a null string.
  QCOMPARE(decoded.isNull(), null);
  QCOMPARE(decoded, expected);
}

void FrameworkTextTest::encodesAsUtf8_data() {
  QTest::addColumn<QString>("input");
  QTest::addColumn<QByteArray>("expected");

  QTest::newRow("empty") << QString() << QByteArray("");
  QTest::newRow("ASCII") << QString("CSV Export") << QByteArray("CSV Export");
  QTest::newRow("Latin-1 range") << units({'C', 'a', 'f', 0x00E9}) << QByteArray("Caf\xc3\xa9");
  QTest::newRow("euro sign") << units({0x20AC}) << QByteArray("\xe2\x82\xac");
  QTest::newRow("outside the BMP") << units({0xD83D, 0xDE00}) << QByteArray("\xf0\x9f\x98\x80");
  QTest::newRow("embedded NUL") << units({'a', 0, 'b'}) << QByteArray("a\0b", 3);
}

void FrameworkTextTest::encodesAsUtf8() {
  QFETCH(QString, input);
  QFETCH(QByteArray, expected);

  const std::string encoded = orv::toFrameworkText(input);
  // Built with the explicit size, so the bytes after an embedded NUL are compared too.
  QCOMPARE(QByteArray(encoded.data(), int(encoded.size())), expected);
  QVERIFY(orv::isValidUtf8(encoded));
}

void FrameworkTextTest::roundTripKeepsQtText_data() {
  QTest::addColumn<QString>("text");

  QTest::newRow("ASCII") << QString("Uniform Layout");
  QTest::newRow("accented") << units({'N', 'a', 0x00EF, 'v', 'e'});
  // These characters need two bytes each in UTF-8. Written as single bytes they would not be valid
  // UTF-8.
  QTest::newRow("C1 control range") << units({0x0085, 0x009F});
  QTest::newRow("CJK") << units({0x56FE, 0x8868});
  QTest::newRow("emoji") << units({'x', 0xD83D, 0xDE00, 'y'});
  // U+FFFD is also what decoders insert for bad input, so a check that took it for a sign of
  // failure would mangle this text.
  QTest::newRow("replacement character") << units({0xFFFD});
}

void FrameworkTextTest::roundTripKeepsQtText() {
  QFETCH(QString, text);
  // Holds because the encoded text is valid UTF-8, so decoding never falls back to single bytes.
  QCOMPARE(orv::fromFrameworkText(orv::toFrameworkText(text)), text);
}

QTEST_GUILESS_MAIN(FrameworkTextTest)
#include "tst_frameworktext.moc"
