#include <gtest/gtest.h>

#include <QFile>
#include <QGlyphRun>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRawFont>
#include <QTextLayout>

#include "InstallerCore/Localization.hpp"
#include "TalvoInstaller/InstallerWindow.hpp"

using InstallerCore::InstallerLocalization;
using TalvoInstaller::InstallerWindow;

namespace {

// The shipped catalog, read with Qt's own reader: language -> key -> text.
QJsonObject shippedCatalog() {
  QFile file(QStringLiteral(TALVO_SOURCE_DIR "/Resources/installer-locales.json"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QJsonDocument::fromJson(file.readAll()).object();
}

struct ShownText {
  QString text;
  QFont font;
  QString where;
};

// Every character of `text` as it is really drawn in `font`, fallback fonts included: the ones
// that come out as glyph 0 (the empty box) in the font that draws them, the ones drawn by Qt's
// stand-in for a script that no installed font has, and the ones that no font draws at all.
// Invisible format characters (the Persian zero-width non-joiner) draw nothing by design, nor
// does the space where a line wraps.
QStringList missingGlyphs(const QString& text, const QFont& font, bool rightToLeft) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(620);
  }
  layout.endLayout();
  QStringList missing;
  for (qsizetype at = 0; at < text.size();) {
    const qsizetype length = text.at(at).isHighSurrogate() ? 2 : 1;
    const QString character = text.mid(at, length);
    const char32_t codePoint = character.toUcs4().value(0);
    at += length;
    if (QChar::category(codePoint) == QChar::Other_Format || QChar::isSpace(codePoint)) {
      continue;
    }
    const QString name =
        QStringLiteral("U+%1 %2").arg(codePoint, 4, 16, QLatin1Char('0')).arg(character);
    const auto runs = layout.glyphRuns(static_cast<int>(at - length), static_cast<int>(length));
    bool drawn = false;
    for (const QGlyphRun& run : runs) {
      // Where no installed font has a script at all, Qt draws it with a stand-in engine that
      // has no font file behind it: no character map, and boxes for every glyph.
      if (!run.rawFont().isValid() || run.rawFont().fontTable("cmap").isEmpty()) {
        missing.append(name + QStringLiteral(" (a box: no font has it)"));
        drawn = true;
        break;
      }
      if (run.glyphIndexes().contains(0)) {
        missing.append(name + QStringLiteral(" (an empty box in ") + run.rawFont().familyName() +
                       QStringLiteral(")"));
        drawn = true;
        break;
      }
      drawn = drawn || run.rawFont().supportsCharacter(static_cast<uint>(codePoint));
    }
    if (!drawn) {
      missing.append(name + QStringLiteral(" (drawn by no font)"));
    }
  }
  return missing;
}

// Each text of each language laid out in the font of the control that shows it: the statuses
// and errors in the status line's two fonts, Retry's title in the button's, the percentages in
// the percentage's. Fails on every character that would be drawn as an empty box.
TEST(CatalogGlyphs, EveryTextOfEveryLanguageIsDrawnWithRealGlyphs) {
  const QJsonObject catalog = shippedCatalog();
  ASSERT_GE(catalog.size(), 23);
  InstallerLocalization::Catalog texts;
  for (auto language = catalog.begin(); language != catalog.end(); ++language) {
    const QJsonObject entries = language.value().toObject();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      texts[language.key().toStdString()][entry.key().toStdString()] =
          entry.value().toString().toStdString();
    }
  }
  for (auto language = catalog.begin(); language != catalog.end(); ++language) {
    const InstallerLocalization strings(texts, {language.key().toStdString()});
    ASSERT_EQ(strings.language(), language.key().toStdString());
    const QString retry =
        QString::fromStdString(strings.text(InstallerCore::InstallerMessage::retry));
    InstallerWindow window(retry, strings.isRTL(), {language.key()}, QString());
    std::vector<ShownText> shown;
    for (const bool error : {false, true}) {
      window.setErrorPresentation(error);
      for (InstallerCore::InstallerMessage message : InstallerCore::allInstallerMessages()) {
        shown.push_back({QString::fromStdString(strings.text(message)), window.label()->font(),
                         error ? "error line" : "status line"});
      }
    }
    shown.push_back({window.action()->text(), window.action()->font(), "Retry"});
    for (const double fraction : {0.0, 0.123, 0.5, 0.999, 1.0}) {
      shown.push_back({QString::fromStdString(strings.percent(fraction)),
                       window.percentage()->font(), "percentage"});
    }
    for (const ShownText& text : shown) {
      const QStringList missing = missingGlyphs(text.text, text.font, strings.isRTL());
      EXPECT_TRUE(missing.isEmpty())
          << language.key().toStdString() << ", " << text.where.toStdString() << ": \""
          << text.text.toStdString() << "\" misses " << missing.join(", ").toStdString();
    }
  }
}

}  // namespace
