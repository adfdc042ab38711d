#pragma once
// Text from peers, files and services, made safe to print on a terminal or write as one log line.
#include <QString>

namespace rv::text {

// `text` with every control character (C0, DEL, C1) and every bidirectional formatting
// character (embeddings, overrides, isolates, marks) written as an escape (`\n`, `\x1b`,
// `\u202e`), so it cannot move the cursor, set a terminal's title, clear its screen, forge a
// line, or turn the text around. At most `maxChars` characters of `text` are kept (-1: all); a
// cut one ends in "…" and says how long it was.
QString printable(const QString &text, qsizetype maxChars = -1);

// Whether printable() would change a character.
bool isUnsafeCharacter(char32_t c);

} // namespace rv::text
