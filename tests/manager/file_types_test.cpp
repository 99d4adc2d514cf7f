// File types, extensions and service ports through the Manager object.
#include <gtest/gtest.h>

#include <string>

#include "tests/manager/entity_rows.h"

namespace {

using kalvex::test::EntityTest;

// Seeds file types, extensions and service ports as rows through SQLite, drives the Manager's
// interfaces over them, and checks both the answers and the rows left behind. The current entity
// is state held by the object: Next makes a row current, and later reads and writes apply to that
// row. An interface obtained through As has made no row current, which is how the tests reach the
// insert and failure paths. Entity tables are emptied before each test, so the row counts are
// exact.
class FileTypes : public EntityTest {
 protected:
  // Stores the name under two localities, the second with a suffix, so that a write to the wrong
  // locality shows. The file type row holds only the id of the text. The content type defaults to
  // 3 so that it differs from the 0 of a file type created by put_Name.
  LONG AddFileType(LONG stringId, const std::u16string& name, LONG contentType = 3) {
    AddString(stringId, 1, name);
    AddString(stringId, 2, name + u" (2)");
    Exec("INSERT INTO USysTable19(Field2,Field3) VALUES(" + std::to_string(stringId) + ",'" + EncInt(contentType) +
         "')");
    return Number("SELECT MAX(Field1) FROM USysTable19");
  }
  // Unlike a file type, an extension keeps its name encrypted in its own row; only the description
  // is a text id. The default 0 matches no text that these tests store.
  LONG AddExtension(LONG fileType, const std::u16string& name, LONG descriptionId = 0) {
    Exec("INSERT INTO USysTable20(Field2,Field3,Field4) VALUES(" + std::to_string(fileType) + ",'" + EncText(name) +
         "'," + std::to_string(descriptionId) + ")");
    return Number("SELECT MAX(Field1) FROM USysTable20");
  }
  // The file type of the enumeration's first row made current.
  CComPtr<IFileTypes> FirstFileType() {
    CComPtr<IEnumFileTypes> types;
    EXPECT_EQ(S_OK, m_manager->EnumerateFileTypes(&types));
    CComPtr<IFileTypes> type;
    // S_OK does not prove that a row was found, since the end of an enumeration is S_OK with a
    // null pointer; callers must check the result.
    EXPECT_EQ(S_OK, types->Next(&type));
    return type;
  }
  std::u16string ExtensionName(LONG id) {
    return DecText(Query("SELECT Field3 FROM USysTable20 WHERE Field1=" + std::to_string(id)));
  }
};

TEST_F(FileTypes, PutNameBeforeTheFirstNextInserts) {
  const LONG video = AddFileType(10, u"Видео");
  CComPtr<IEnumFileTypes> types;
  ASSERT_EQ(S_OK, m_manager->EnumerateFileTypes(&types));
  // Next has not been called, so there is no file type to rename and put_Name has to insert one.
  CComPtr<IFileTypes> type = As<IFileTypes>();
  CComBSTR name(u"Архивы");
  ASSERT_EQ(S_OK, type->put_Name(name));
  EXPECT_EQ(2, Count("USysTable19"));
  const LONG created = Number("SELECT MAX(Field1) FROM USysTable19");
  LONG id = 0;
  EXPECT_EQ(S_OK, type->get_ID(&id));
  EXPECT_EQ(created, id);
  // Starts at -1 so that a 0 can only come from the call.
  INT content = -1;
  EXPECT_EQ(S_OK, type->get_ContentType(&content));
  EXPECT_EQ(0, content);
  EXPECT_EQ(0, DecInt(Query("SELECT Field3 FROM USysTable19 WHERE Field1=" + std::to_string(created))));
  // The id of the text chosen by the insert; the rename below must change this same text rather
  // than add another.
  const LONG stringId = Number("SELECT Field2 FROM USysTable19 WHERE Field1=" + std::to_string(created));
  EXPECT_EQ(u"Архивы", StringOf(stringId));

  // A second name renames that file type.
  CComBSTR renamed(u"Сжатые");
  ASSERT_EQ(S_OK, type->put_Name(renamed));
  EXPECT_EQ(2, Count("USysTable19"));
  EXPECT_EQ(u"Сжатые", StringOf(stringId));
  EXPECT_NE(video, created);
}

TEST_F(FileTypes, RenameChangesTheObjectsLocalityOnly) {
  AddFileType(10, u"Видео");
  CComPtr<IFileTypes> type = FirstFileType();
  ASSERT_NE(nullptr, type.p);
  CComBSTR name(u"Фильмы");
  ASSERT_EQ(S_OK, type->put_Name(name));
  EXPECT_EQ(1, Count("USysTable19"));
  // The object works in locality 1 here, so the text (10, 1) changes while (10, 2) keeps its
  // suffixed name.
  EXPECT_EQ(u"Фильмы", StringOf(10, 1));
  EXPECT_EQ(u"Видео (2)", StringOf(10, 2));
}

TEST_F(FileTypes, Extensions) {
  const LONG video = AddFileType(10, u"Видео");
  const LONG audio = AddFileType(11, u"Аудио");
  AddString(50, 1, u"Фильм");
  const LONG avi = AddExtension(video, u"avi", 50);
  const LONG mp3 = AddExtension(audio, u"mp3");
  // Video was inserted first, so it becomes the current file type; the mp3 row of the other type
  // must not appear in its enumeration.
  CComPtr<IFileTypes> type = FirstFileType();

  CComPtr<IEnumExtension> extensions;
  ASSERT_EQ(S_OK, type->EnumerateExtension(&extensions));
  CComPtr<IExtension> extension;
  ASSERT_EQ(S_OK, extensions->Next(&extension));
  LONG id = 0;
  EXPECT_EQ(S_OK, extension->get_ID(&id));
  EXPECT_EQ(avi, id);
  EXPECT_EQ(S_OK, extension->get_IDFileType(&id));
  EXPECT_EQ(video, id);
  CComBSTR text;
  ASSERT_EQ(S_OK, extension->get_Description(&text));
  EXPECT_EQ(u"Фильм", std::u16string(text.m_str));
  // A pointer that is not null shows that Next itself clears the output at the end; the second
  // call shows that the cursor stays there.
  IExtension* end = reinterpret_cast<IExtension*>(1);
  EXPECT_EQ(S_OK, extensions->Next(&end));
  EXPECT_EQ(nullptr, end);
  EXPECT_EQ(S_OK, extensions->Next(&end));
  EXPECT_EQ(nullptr, end);

  // A new extension: 70 characters keep 64; the description is a new text.
  const LONG strings = Count("USysTable32");
  const std::u16string longName(70, u'x');
  CComBSTR name(longName.c_str());
  CComBSTR description(u"Длинное");
  CComPtr<IExtension> added;
  ASSERT_EQ(S_OK, type->AddExtension(name, description, &added));
  const LONG created = Number("SELECT MAX(Field1) FROM USysTable20");
  EXPECT_EQ(S_OK, added->get_ID(&id));
  EXPECT_EQ(created, id);
  EXPECT_EQ(longName.substr(0, 64), ExtensionName(created));
  EXPECT_EQ(video, Number("SELECT Field2 FROM USysTable20 WHERE Field1=" + std::to_string(created)));
  // Only the description adds a text, because the name is stored in the extension row.
  EXPECT_EQ(strings + 1, Count("USysTable32"));

  // Each description adds a text; a name replaces the stored one.
  CComBSTR first(u"Первое");
  CComBSTR second(u"Второе");
  ASSERT_EQ(S_OK, added->put_Description(first));
  ASSERT_EQ(S_OK, added->put_Description(second));
  // One text from AddExtension and two from put_Description make three; replaced descriptions stay
  // in the table, and Field4 refers to the newest.
  EXPECT_EQ(strings + 3, Count("USysTable32"));
  EXPECT_EQ(u"Второе",
            StringOf(Number("SELECT Field4 FROM USysTable20 WHERE Field1=" + std::to_string(created))));
  CComBSTR mkv(u"mkv");
  ASSERT_EQ(S_OK, added->put_Name(mkv));
  EXPECT_EQ(u"mkv", ExtensionName(created));

  // Removal takes any file type's extension; a missing id succeeds.
  EXPECT_EQ(S_OK, type->RemoveExtensionFromFileTypes(mp3));
  EXPECT_EQ(S_OK, type->RemoveExtensionFromFileTypes(4711));
  // Of avi, mp3 and the created extension, only mp3 is gone.
  EXPECT_EQ(2, Count("USysTable20"));
}

TEST_F(FileTypes, WritesNeedACurrentEntity) {
  // The table has a file type, but nothing makes it current, so a stored row alone is not enough
  // for AddExtension.
  AddFileType(10, u"Видео");
  CComPtr<IExtension> extension = As<IExtension>();
  CComBSTR text(u"x");
  EXPECT_EQ(E_FAIL, extension->put_Name(text));
  EXPECT_EQ(E_FAIL, extension->put_Description(text));
  CComPtr<IFileTypes> type = As<IFileTypes>();
  CComPtr<IExtension> added;
  EXPECT_EQ(E_FAIL, type->AddExtension(text, text, &added));
  EXPECT_EQ(0, Count("USysTable20"));
  // The output pointer is checked before the current entity: the same call with a valid pointer
  // gives E_FAIL.
  EXPECT_EQ(E_POINTER, type->AddExtension(text, text, nullptr));
  EXPECT_EQ(E_POINTER, type->EnumerateExtension(nullptr));
  EXPECT_EQ(E_POINTER, type->get_ContentType(nullptr));
}

TEST_F(FileTypes, ResetWithoutCursorListsAllExtensions) {
  const LONG video = AddFileType(10, u"Видео");
  const LONG audio = AddFileType(11, u"Аудио");
  AddExtension(video, u"avi");
  AddExtension(audio, u"mp3");
  CComPtr<IEnumExtension> extensions = As<IEnumExtension>();
  IExtension* none = nullptr;
  EXPECT_EQ(E_FAIL, extensions->Next(&none));
  EXPECT_EQ(E_FAIL, extensions->Skip(1));
  // Reset opens a cursor where there was none, and without a current file type it covers the
  // extensions of both types.
  ASSERT_EQ(S_OK, extensions->Reset());
  int listed = 0;
  for (;;) {
    // Declared inside the loop, so it is released each round and empty when Next fills it.
    CComPtr<IExtension> extension;
    ASSERT_EQ(S_OK, extensions->Next(&extension));
    if (!extension) break;
    ++listed;
  }
  EXPECT_EQ(2, listed);
  EXPECT_EQ(S_OK, extensions->Skip(5));
}

TEST_F(FileTypes, ServicePorts) {
  AddString(60, 1, u"Почта");
  AddString(61, 1, u"Порт почты");
  Exec("INSERT INTO USysTable22(Field2,Field3,Field4) VALUES('" + EncInt(25) + "',60,61)");
  // No texts are stored under 62 and 63, so the name of this port must come back empty instead of
  // failing the call.
  Exec("INSERT INTO USysTable22(Field2,Field3,Field4) VALUES('" + EncInt(110) + "',62,63)");
  CComPtr<IEnumServicePorts> ports;
  ASSERT_EQ(S_OK, m_manager->EnumerateServicePorts(&ports));
  EXPECT_EQ(S_OK, ports->Skip(1));
  CComPtr<IServicePorts> port;
  ASSERT_EQ(S_OK, ports->Next(&port));
  LONG number = 0;
  EXPECT_EQ(S_OK, port->get_port(&number));
  EXPECT_EQ(110, number);
  CComBSTR name;
  ASSERT_EQ(S_OK, port->get_Name(&name));
  EXPECT_EQ(u"", std::u16string(name.m_str));
  ASSERT_EQ(S_OK, ports->Reset());
  // Dropped first, so that the pointer is empty when Next writes to it again.
  port.Release();
  ASSERT_EQ(S_OK, ports->Next(&port));
  EXPECT_EQ(S_OK, port->get_port(&number));
  EXPECT_EQ(25, number);
  CComBSTR description;
  ASSERT_EQ(S_OK, port->get_Description(&description));
  EXPECT_EQ(u"Порт почты", std::u16string(description.m_str));
}

}  // namespace
