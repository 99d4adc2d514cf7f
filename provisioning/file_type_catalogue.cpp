/*
 * Fills two database tables from the constant tables below. WriteFileTypeCatalogue inserts the
 * file types first and keeps their new row ids in an array indexed by FileType; the extensions
 * then take their parent id from that array, so the two steps cannot change places. Texts go to
 * the string table before the row that refers to them, because the row holds just the string id.
 * FileTypeCatalogueIsEmpty changes nothing and lets a caller test both tables beforehand.
 */
#include "provisioning/file_type_catalogue.h"

#include <array>

#include "manager/hook_support.h"
#include "provisioning/initial_contents.h"
#include "schema/policy_children.h"
#include "support/shared_record_sets.h"

namespace Qub::Provisioning {

namespace {

using Qub::Schema::ExtensionTable;
using Qub::Schema::FileTypesTable;

// The file types, in catalogue order.
enum FileType { kVideo, kMusic, kArchives, kTorrents, kApplications, kFileTypeCount };

// `contentType` is the number stored in the database and differs from the FileType index: kVideo
// is 0 as an index, while its stored code is 4.
struct FileTypeEntry {
  LONG contentType;
  LocalizedText name;
};

// Entries must follow the order of FileType, since the enumerator serves as the index: kArchives
// is 2 and has to meet the entry with code 7. One entry too many does not compile, but a missing
// one leaves null text pointers at the end.
constexpr FileTypeEntry kFileTypes[kFileTypeCount] = {
    {4, {u"Видео", u"Video"}},       {3, {u"Музыка", u"Music"}},        {7, {u"Архивы", u"Archives"}},
    {8, {u"Торренты", u"Torrents"}}, {6, {u"Программы", u"Applications"}},
};

struct ExtensionEntry {
  const char16_t* extension;
  FileType type;
  LocalizedText description;
};

// MPG, MPEG and VOB share these literals, yet the write loop adds the text anew for each, so a
// later change to one stored description leaves the other two alone.
constexpr LocalizedText kMpeg2 = {u"Формат сжатия видео-файлов MPEG-2.", u"Compression format of video files MPEG-2."};

// Names are given in capitals without a dot. Position does not bind an extension to a type: EXE
// stands after TORRENT and still belongs to kApplications through `type`. The write loop runs over
// the whole array, so a new entry needs no count changed in this file.
constexpr ExtensionEntry kExtensions[] = {
    {u"AVI", kVideo,
     {u"Наиболее популярный формат видео файлов (различного рода\nвидеоматериалы: фильмы, видеозаписи и т.д.).",
      u"Popular video format files"}},
    {u"WMV", kVideo,
     {u"Формат видео или аудио-файлов сжатых с помощью компрессии\nWindows Media.", u"Windows Media video format files"}},
    {u"MOV", kVideo,
     {u"Формат файла QuickTime для создания, редактирования,\nпубликации и просмотра мультимедийных файлов.",
      u"QuickTime video format files"}},
    {u"FLV", kVideo,
     {u"Формат флэш-совместимых видео-файлов, используемый для\nпередачи видео через Интернет.",
      u"Adobe Flash video format files"}},
    {u"MPG", kVideo, kMpeg2},
    {u"MPEG", kVideo, kMpeg2},
    {u"MP4", kVideo, {u"Формат сжатия видео-файлов MPEG-4.", u"Compression format of video files MPEG-4."}},
    {u"VOB", kVideo, kMpeg2},
    {u"MKV", kVideo,
     {u"Формат сжатия видео-файлов Matroska (Матрёшка).", u"Compression format of video files Matroska."}},
    {u"MP3", kMusic,
     {u"Самый популярный формат аудиофайлов (музыкальных,\nзвуковых) широко распространенный в Интернете.",
      u"Popular format for audio files."}},
    {u"WMA", kMusic,
     {u"Лицензируемый формат файла для хранения и трансляции\nаудио- и музыкальной информации.",
      u"Licensed file format."}},
    {u"OGG", kMusic,
     {u"Стандарт на формат аудио, музыкальных файлов, не имеющий\nпатентных или лицензионных ограничений.",
      u"Standard for the format of audio and music files"}},
    {u"DLL", kApplications,
     {u"Файлы динамических библиотек, используемые приложениями.",
      u"Files are dynamic libraries used by applications."}},
    {u"MSI", kApplications,
     {u"Инсталлятор Microsoft Windows содержит сценарий для\nустановки программы и установочные файлы.",
      u"Installer Microsoft Windows."}},
    {u"OCX", kApplications, {u"Повторно используемые элементы пользовательского интерфейса.", u"Reusable UI elements."}},
    {u"RAR", kArchives, {u"Файл или группа файлов, сжатых с использованием компрессии RAR.", u"RAR compression."}},
    {u"ZIP", kArchives,
     {u"Файл упакованный по алгоритму ZIP - наиболее популярной\nтехнологии сжатия (компрессии) файлов.",
      u"Files are packaged in ZIP algorithm."}},
    {u"GZIP", kArchives, {u"Файл упакованный по алгоритму DEFLATE.", u"Files are packaged in DEFLATE algorithm."}},
    {u"7Z", kArchives,
     {u"Файлы архивов - архив, созданный с помощью утилиты сжатия\n7-Zip.", u"Archive files - 7z."}},
    {u"TAR", kArchives,
     {u"Формат битового потока или файла архива, используемого\nв ОС Unix.", u"Archive files - TAR."}},
    {u"LZH", kArchives,
     {u"Свободный архиватор и соответствующий формат архивирования\nтекстовых файлов.", u"Archive files - LZH."}},
    {u"ARJ", kArchives, {u"Собственный формат MS-DOS архиватора ARJ.", u"Archive files - ARJ."}},
    {u"ARC", kArchives, {u"Стандартный формат сжатия (PC).", u"Archive files - ARC."}},
    {u"JAR", kArchives,
     {u"Сжатый пакетный файл классов и данных для Java-приложений.", u"Archive files - JAR."}},
    {u"TORRENT", kTorrents,
     {u"Файлы содержат инструкции для P2P-клиентов BitTorrent,\nо том, где найти пути для загрузки определенных "
      u"файлов.",
      u"Torrent files."}},
    {u"EXE", kApplications,
     {u"Расширение исполняемых файлов (исполняемая программа DOS\nили Windows или самораспаковывающийся архив).",
      u"Exe files."}},
    {u"COM", kApplications,
     {u"Программы - небольшие приложения, или системные\nутилиты/драйвера.", u"COM files."}},
};

}  // namespace

// A half-filled catalogue counts as not empty: five types without extensions give false, and the
// first count alone decides it.
bool FileTypeCatalogueIsEmpty(Qub::OLEDB::OLEDBSession& session) {
  return GetRowCount(session, u"USysTable19") == 0 && GetRowCount(session, u"USysTable20") == 0;
}

void WriteFileTypeCatalogue(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  // The ids this session inserted: rows of other writers never stand in
  // for them.
  std::array<LONG, kFileTypeCount> typeIds{};
  {
    // The inner block destroys this record set before the one for the extensions is opened on the
    // same session.
    OLEDBCryptoRecordSet<CFileTypesAccessor> row(session, &crypto, false);
    for (size_t i = 0; i < typeIds.size(); ++i) {
      const LONG idString = AddLocalizedText(kFileTypes[i].name, session, crypto);
      // The row object is reused in each round, so every column set here replaces the value of the
      // round before. DBSTATUS_S_OK marks the column as holding a value rather than NULL.
      row.m_idString = {idString, DBSTATUS_S_OK, 0};
      FileTypesTable::SetContentType(row, kFileTypes[i].contentType);
      FileTypesTable::InsertRow(row);
      // Read directly after the insert, before the next round adds strings on the same session.
      typeIds[i] = Qub::Manager::LastInsertedId(session);
    }
  }
  OLEDBCryptoRecordSet<CExtensionAccessor> row(session, &crypto, false);
  for (const ExtensionEntry& extension : kExtensions) {
    const LONG idString = AddLocalizedText(extension.description, session, crypto);
    // The enumerator becomes a database id here: RAR carries kArchives, which is 2, so it gets
    // typeIds[2], the id of the row inserted with code 7.
    row.m_idFileType = {typeIds[extension.type], DBSTATUS_S_OK, 0};
    ExtensionTable::SetName(row, extension.extension);
    row.m_idString = {idString, DBSTATUS_S_OK, 0};
    ExtensionTable::InsertRow(row);
  }
}

}  // namespace Qub::Provisioning
