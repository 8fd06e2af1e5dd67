#pragma once
// Texts of the core are bytes (names, passwords, paths); the window shows QStrings. Bytes that
// are not valid UTF-8 (a Latin-1 folder name, an old password) must survive the trip through a
// text field unchanged, so each such byte is carried as the lone surrogate U+DC80 + (byte -
// 0x80), which no valid UTF-8 text can produce, and turned back into that byte on the way out.
#include <QString>
#include <string>

// Bytes to a QString: valid UTF-8 decoded, every other byte escaped.
QString QFromBytes(const std::string& bytes);
// The exact inverse for every text QFromBytes made; other text becomes UTF-8.
std::string BytesFromQ(const QString& text);
