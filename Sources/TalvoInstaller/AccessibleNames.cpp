/*
 * Maps a language identifier to the name that a screen reader gives the progress bar, and lists
 * the identifiers that have one. Both functions read one table, so a language added there reaches
 * both.
 */
#include "TalvoInstaller/AccessibleNames.hpp"

#include <map>

namespace TalvoInstaller {
namespace {

// Worded as each language's catalog words the download ("herunterladen", "transferir", "دانلود").
const std::map<std::string, const char*>& downloadProgressNames() {
  // Built on the first call and kept for later ones; C++ makes that initialization thread-safe.
  static const std::map<std::string, const char*> names{
      {"ar-SA", "تقدم التنزيل"},
      {"de-DE", "Download-Fortschritt"},
      {"en-US", "Download progress"},
      {"es-ES", "Progreso de la descarga"},
      {"fa-IR", "پیشرفت دانلود"},
      {"fr-FR", "Progression du téléchargement"},
      {"hi-IN", "डाउनलोड की प्रगति"},
      {"id-ID", "Kemajuan unduhan"},
      {"it-IT", "Avanzamento del download"},
      {"ja-JP", "ダウンロードの進行状況"},
      {"ko-KR", "다운로드 진행률"},
      {"nl-NL", "Downloadvoortgang"},
      {"pl-PL", "Postęp pobierania"},
      {"pt-BR", "Progresso do download"},
      {"pt-PT", "Progresso da transferência"},
      {"ru-RU", "Ход загрузки"},
      {"sv-SE", "Hämtningsförlopp"},
      {"th-TH", "ความคืบหน้าการดาวน์โหลด"},
      {"tr-TR", "İndirme ilerlemesi"},
      {"uk-UA", "Перебіг завантаження"},
      {"vi-VN", "Tiến trình tải về"},
      {"zh-CN", "下载进度"},
      {"zh-TW", "下載進度"},
  };
  return names;
}

}  // namespace

QString downloadProgressName(const std::string& language) {
  const auto& names = downloadProgressNames();
  const auto found = names.find(language);
  // The match is exact: "pt-BR" finds its own name, but "pt" gets the "en-US" one. That entry must
  // stay, because at() throws without it.
  return QString::fromUtf8(found != names.end() ? found->second : names.at("en-US"));
}

std::vector<std::string> accessibleNameLanguages() {
  std::vector<std::string> languages;
  for (const auto& [language, name] : downloadProgressNames()) {
    // The map's order makes the list sorted and free of duplicates.
    languages.push_back(language);
  }
  return languages;
}

}  // namespace TalvoInstaller
