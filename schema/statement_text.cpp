/*
 * Produces the decimal and cipher texts that are pasted into statements. The number routines
 * encrypt into a local buffer of the column's width and widen it with ColumnText, while texts and
 * GUIDs go through EncryptStr into a string.
 */
#include "schema/statement_text.h"

#include "support/conversions.h"
#include "support/exceptions.h"

namespace Qub::Schema {

CColumnCrypto& RequireCipher(CColumnCrypto* crypto) {
  if (crypto == nullptr) throw ExceptionCrypto(u"Encrypt Error", -1);
  return *crypto;
}

CStringW Decimal(LONG value) { return IntToDecimalString(value); }

// Changes `text` in place and also scans values filled in earlier, so a value must not contain a
// token that is still to be replaced.
CStringW& Fill(CStringW& text, std::u16string_view token, std::u16string_view value) {
  text.Replace(token, value);
  return text;
}

CStringW EncryptedInt(CColumnCrypto* crypto, LONG value) {
  char buffer[45] = {};
  RequireCipher(crypto).EncryptInt(&value, buffer, sizeof buffer);
  return ColumnText(buffer);
}

CStringW EncryptedShort(CColumnCrypto* crypto, SHORT value) {
  char buffer[42] = {};
  RequireCipher(crypto).EncryptShort(&value, buffer, sizeof buffer);
  return ColumnText(buffer);
}

CStringW EncryptedDouble(CColumnCrypto* crypto, double value) {
  char buffer[52] = {};
  RequireCipher(crypto).EncryptDouble(&value, buffer, sizeof buffer);
  return ColumnText(buffer);
}

CStringW EncryptedText(CColumnCrypto* crypto, std::u16string_view text) {
  CStringW cipher;
  RequireCipher(crypto).EncryptStr(text, cipher);
  return cipher;
}

CStringW EncryptedGuid(CColumnCrypto* crypto, const GUID& guid) { return EncryptedText(crypto, GuidToString(guid)); }

CStringW ColumnText(const char* value, std::size_t capacity) {
  CStringW text;
  for (std::size_t i = 0; i < capacity && value[i] != 0; ++i) {
    // Without the unsigned step a byte such as 0xE9 would become U+FFE9 instead of U+00E9 where
    // char is signed.
    text += static_cast<char16_t>(static_cast<unsigned char>(value[i]));
  }
  return text;
}

}  // namespace Qub::Schema
