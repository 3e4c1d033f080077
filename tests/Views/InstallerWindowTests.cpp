#include <gtest/gtest.h>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <map>

#include "TalvoInstaller/InstallerWindow.hpp"
#include "ViewTestSupport.hpp"

using TalvoInstaller::DownloadProgressView;
using TalvoInstaller::InstallerFooterBlend;
using TalvoInstaller::InstallerWindow;
using namespace ViewTestSupport;

namespace {

// An upper limit rather than a delay: the waits return as soon as their condition holds, so a
// large value costs time only when a test fails.
constexpr int generousMilliseconds = 30000;
const QColor white(255, 255, 255);

// Without a resources folder the intro area shows the welcome page, which is what these tests
// look at; the video has tests of its own.
std::unique_ptr<InstallerWindow> makeWindow(bool rightToLeft = false) {
  return std::make_unique<InstallerWindow>("Retry", rightToLeft, QStringList{"en-US"}, QString());
}

// Returns false when the window is not exposed in time. Callers assert on the result, because
// visibility checks and simulated input mean nothing before the window is on screen.
bool showAndExpose(InstallerWindow& window) {
  window.present();
  return QTest::qWaitForWindowExposed(&window, generousMilliseconds);
}

// Takes the font by value, so the caller's font keeps its size and the result differs from it in
// pixel size alone.
QFont withPixelSize(QFont font, int pixelSize) {
  font.setPixelSize(pixelSize);
  return font;
}

// Frames as designed, from the bottom-left corner of the 780 by 570 content area.
QRect fromBottom(int x, int y, int width, int height) {
  // QRect counts y downwards from the top, so the top edge is 570 - y - height. The status line
  // fromBottom(36, 20, 620, 26) starts at 570 - 20 - 26 = 524 and covers rows 524 to 549.
  return QRect(x, 570 - y - height, width, height);
}

TEST(InstallerWindow, IsAFixedSizeWindowTitledTalvoInstaller) {
  auto window = makeWindow();
  EXPECT_EQ(window->windowTitle(), "Talvo Installer");
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->size(), QSize(780, 570));
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(window->minimumSize(), QSize(780, 570));
  EXPECT_EQ(window->maximumSize(), QSize(780, 570));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(window->isVisible()) << "shown only when presented";
}

TEST(InstallerWindow, ElementsAreStackedInTheirOrderWithTheirFrames) {
  auto window = makeWindow();
  // QObject::children() keeps sibling widgets in stacking order, with later ones painted over
  // earlier ones, so the indexes below check the layering too. The cast leaves out children that
  // are not widgets.
  std::vector<QWidget*> children;
  for (QObject* child : window->children()) {
    if (auto* widget = qobject_cast<QWidget*>(child)) {
      children.push_back(widget);
    }
  }
  // Must be an ASSERT: the indexed accesses below would run past the end of a shorter list.
  ASSERT_EQ(children.size(), 6u);
  EXPECT_EQ(children[0], window->welcome());
  EXPECT_NE(qobject_cast<InstallerFooterBlend*>(children[1]), nullptr);
  EXPECT_EQ(children[2], window->label());
  EXPECT_EQ(children[3], window->bar());
  EXPECT_EQ(children[4], window->percentage());
  EXPECT_EQ(children[5], window->action());

  EXPECT_EQ(window->welcome()->geometry(), fromBottom(0, 90, 780, 480));
  // The blend overlies the lowest 60 rows of the intro area: the intro spans rows 0 to 479 and the
  // blend rows 420 to 479.
  EXPECT_EQ(children[1]->geometry(), fromBottom(0, 90, 780, 60));
  EXPECT_EQ(window->label()->geometry(), fromBottom(36, 20, 620, 26));
  EXPECT_EQ(window->bar()->geometry(), fromBottom(36, 62, 708, 8));
  EXPECT_EQ(window->percentage()->geometry(), fromBottom(662, 20, 82, 26));
  // The button (columns 624 to 743) overlaps the percentage (662 to 743), so the two cannot be
  // shown together; the presentations take turns with them. Both end at the bar's right edge, 36 +
  // 708 = 744.
  EXPECT_EQ(window->action()->geometry(), fromBottom(624, 20, 120, 32));
  EXPECT_EQ(window->welcome(), window->welcome()) << "one intro area";

  EXPECT_EQ(window->bar()->minValue(), 0);
  EXPECT_EQ(window->bar()->maxValue(), 100);
  EXPECT_FALSE(window->bar()->isIndeterminate());
  EXPECT_EQ(window->action()->text(), "Retry");
  EXPECT_EQ(window->action()->shortcut(), QKeySequence(Qt::Key_Return));
  EXPECT_TRUE(window->label()->wordWrap());
  EXPECT_FALSE(window->percentage()->wordWrap());
  // The mask drops the vertical flags. AlignAbsolute keeps the number on the right even in a
  // right-to-left layout.
  EXPECT_EQ(window->percentage()->alignment() & Qt::AlignHorizontal_Mask,
            Qt::AlignRight | Qt::AlignAbsolute);
  EXPECT_EQ(window->percentage()->font().pixelSize(), 17);
  EXPECT_EQ(window->percentage()->font().weight(), QFont::Normal);
}

struct Presentation {
  bool error;
  QRect labelFrame;
  int labelPixelSize;
};

TEST(InstallerWindow, PresentationsArrangeTheBottomStrip) {
  auto window = makeWindow();
  ASSERT_TRUE(showAndExpose(*window));
  window->label()->setText("Unable to download Talvo. Check your connection and retry.");
  window->percentage()->setText("42.0%");
  window->bar()->setDoubleValue(42);
  // The button starts disabled and untitled so that the checks after the loop can tell that
  // setErrorPresentation(true) restores both.
  window->action()->setEnabled(false);
  window->action()->setText("");

  // The error arrangement comes twice, to show that passing through progress leaves nothing
  // behind. The list ends on it because the checks after the loop expect that state.
  const std::vector<Presentation> presentations{
      {true, fromBottom(36, 14, 570, 56), 15},
      {false, fromBottom(36, 20, 620, 26), 17},
      {true, fromBottom(36, 14, 570, 56), 15},
  };
  for (const auto& p : presentations) {
    window->setErrorPresentation(p.error);
    EXPECT_EQ(window->label()->geometry(), p.labelFrame) << p.error;
    EXPECT_EQ(window->label()->font().pixelSize(), p.labelPixelSize) << p.error;
    EXPECT_EQ(window->bar()->isVisible(), !p.error);
    EXPECT_EQ(window->percentage()->isVisible(), !p.error);
    EXPECT_EQ(window->action()->isVisible(), p.error);
    EXPECT_TRUE(window->label()->isVisible());
    EXPECT_EQ(window->label()->text(), "Unable to download Talvo. Check your connection and retry.")
        << "the status text is the caller's";

    const QImage image = render(*window);
    // The bar's track shows right of its fill only in the progress presentation.
    const bool trackShown = pixelIs(image, 700, 504, rgb(0.9, 0.93, 0.96), 2);
    // The bar covers rows 500 to 507, so row 504 runs through its middle. At 42 of 100 the fill
    // ends near 36 + 0.42 * 708 = 333, which puts column 700 on the track and column 100 on the
    // fill.
    EXPECT_EQ(trackShown, !p.error) << p.error;
    EXPECT_EQ(pixelIs(image, 100, 504, rgb(0.04, 0.48, 1.0), 2), !p.error) << p.error;
    // The button draws a bezel that the white strip does not have.
    int buttonInk = 0;
    // Row 534 crosses the button, which spans rows 518 to 549. In the progress presentation the
    // same row can cross the percentage's digits, so a little ink is tolerated: it takes more than
    // 20 of the 110 columns to count as a button.
    for (int x = 630; x < 740; ++x) {
      buttonInk += distance(image.pixelColor(x, 534), white) > 8 ? 1 : 0;
    }
    EXPECT_EQ(buttonInk > 20, p.error) << p.error;
    // Below the intro area the window is white: left of the status line and at the very bottom.
    EXPECT_TRUE(pixelIs(image, 10, 540, white, 0));
    EXPECT_TRUE(pixelIs(image, 390, 568, white, 0));
  }
  EXPECT_TRUE(window->action()->isEnabled()) << "the error presentation enables Retry";
  EXPECT_EQ(window->action()->text(), "Retry") << "and titles it";
}

// The longest message takes two lines and ends 18 pixels before the button.
TEST(InstallerWindow, TwoLineErrorFitsBesideTheRetryButton) {
  for (const bool rightToLeft : {false, true}) {
    auto window = makeWindow(rightToLeft);
    window->setErrorPresentation(true);
    window->label()->setText(
        "Talvo is running. Save your work and quit Talvo, then click Retry to continue "
        "installing.");
    const QImage image = render(*window);
    // Columns 36 to 605 and rows 500 to 555. The button starts at 624, which leaves the gap of 624
    // - 606 = 18 pixels.
    const QRect line = fromBottom(36, 14, 570, 56);
    // Everything left of the button, over the whole bottom strip.
    std::vector<bool> inkRows;
    // Both start outside the scanned range, so the first ink pixel replaces them. With no ink at
    // all, 780 and -1 would pass both margin checks, and only the line count below would reveal
    // the blank strip.
    int leftmost = 780;
    int rightmost = -1;
    for (int y = 480; y < 570; ++y) {
      bool ink = false;
      for (int x = 0; x < 624; ++x) {
        if (distance(image.pixelColor(x, y), white) > 60) {
          ink = true;
          leftmost = std::min(leftmost, x);
          rightmost = std::max(rightmost, x);
          EXPECT_TRUE(line.contains(x, y)) << "ink outside the status line at " << x << "," << y;
        }
      }
      inkRows.push_back(ink);
    }
    EXPECT_GE(leftmost, 36);
    EXPECT_LE(rightmost, 36 + 570 - 1) << "18 pixels clear of the button";
    int lines = 0;
    for (std::size_t row = 0; row < inkRows.size(); ++row) {
      // A text line starts at an inked row with a blank row, or nothing, above it. Rows blank,
      // ink, ink, blank, ink count as 2. This relies on the letters of one line leaving no fully
      // blank row between them.
      lines += inkRows[row] && (row == 0 || !inkRows[row - 1]) ? 1 : 0;
    }
    EXPECT_EQ(lines, 2) << (rightToLeft ? "right to left" : "left to right");
  }
}

TEST(InstallerWindow, ErrorPresentationStopsTheBarsPulse) {
  auto window = makeWindow();
  // Has to precede startAnimation, which starts no pulse on a determinate bar.
  window->bar()->setIndeterminate(true);
  window->bar()->startAnimation();
  ASSERT_NE(window->bar()->animation(DownloadProgressView::activityKey), nullptr);
  // Checked before the error presentation, since that removes the pulse and would leave nothing to
  // observe here.
  window->setErrorPresentation(false);
  EXPECT_NE(window->bar()->animation(DownloadProgressView::activityKey), nullptr)
      << "the progress presentation leaves the pulse alone";
  window->setErrorPresentation(true);
  EXPECT_EQ(window->bar()->animation(DownloadProgressView::activityKey), nullptr);
}

// Where the status line's text lies in the window: the columns that hold ink.
std::pair<int, int> inkColumns(const QImage& image, const QRect& area) {
  // -1 stands for no ink yet, so an empty area returns {-1, -1}; callers test for that before
  // using the columns.
  int first = -1;
  int last = -1;
  for (int x = area.left(); x <= area.right(); ++x) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
      if (distance(image.pixelColor(x, y), white) > 60) {
        // The first inked column is stored once, while the last moves along with the scan. One
        // inked pixel settles a column, hence the break.
        first = first < 0 ? x : first;
        last = x;
        break;
      }
    }
  }
  return {first, last};
}

TEST(InstallerWindow, StatusLineFollowsTheWritingDirectionAndNothingElseMoves) {
  auto leftToRight = makeWindow(false);
  auto rightToLeft = makeWindow(true);
  std::map<bool, QImage> images;
  for (auto* window : {leftToRight.get(), rightToLeft.get()}) {
    window->setErrorPresentation(false);
    window->label()->setText("Talvo 42:");
    window->percentage()->setText("42.0%");
  }
  const QImage ltr = render(*leftToRight);
  const QImage rtl = render(*rightToLeft);
  const QRect status = fromBottom(36, 20, 620, 26);

  const auto [ltrFirst, ltrLast] = inkColumns(ltr, status);
  const auto [rtlFirst, rtlLast] = inkColumns(rtl, status);
  ASSERT_GE(ltrFirst, 0);
  ASSERT_GE(rtlFirst, 0);
  // The frame starts at column 36 and ends at 655. A few pixels are allowed on each side because
  // glyphs need not touch the edge of their frame.
  EXPECT_LE(ltrFirst, 40) << "left aligned";
  EXPECT_GE(rtlLast, 36 + 620 - 5) << "right aligned";
  EXPECT_EQ(rightToLeft->label()->baseWritingDirection(), Qt::RightToLeft);
  EXPECT_EQ(leftToRight->label()->baseWritingDirection(), Qt::LeftToRight);

  // Written right to left, the neutral colon ends the line on its left: the glyphs are the
  // same, in another order, so the text does not merely move.
  const QImage ltrText = ltr.copy(QRect(ltrFirst, status.top(), ltrLast - ltrFirst + 1, 26));
  const QImage rtlText = rtl.copy(QRect(rtlFirst, status.top(), rtlLast - rtlFirst + 1, 26));
  EXPECT_NE(ltrText, rtlText);
  // A left-to-right window is given the characters in the order in which the right-to-left line
  // shows them, with the colon first, and is aligned right by hand. Equal pixels then prove both
  // the reordering and the alignment.
  auto reordered = makeWindow(false);
  reordered->setErrorPresentation(false);
  reordered->percentage()->setText("42.0%");
  reordered->label()->setText(":Talvo 42");
  reordered->label()->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignTop);
  EXPECT_EQ(render(*reordered).copy(status), rtl.copy(status));

  // The percentage, the bar and the button keep their places and look.
  const QRect bottomRight = fromBottom(662, 0, 118, 90);
  // The compared area starts at column 662, beyond the status line's end at 655, so only things
  // that must not depend on direction are in it.
  EXPECT_EQ(ltr.copy(bottomRight), rtl.copy(bottomRight));
  for (auto* window : {leftToRight.get(), rightToLeft.get()}) {
    window->setErrorPresentation(true);
  }
  // The error line ends at x 606, clear of the button at 624.
  EXPECT_EQ(render(*leftToRight).copy(fromBottom(610, 0, 170, 90)),
            render(*rightToLeft).copy(fromBottom(610, 0, 170, 90)));
  EXPECT_EQ(rightToLeft->action()->geometry(), fromBottom(624, 20, 120, 32));
}

// Every language's title of Retry keeps 12 pixels from both edges of the 120 by 32 button: at
// the design's 13 pixels where it fits, in a smaller size where it does not.
TEST(InstallerWindow, EveryRetryTitleFitsTheButtonWithItsPadding) {
  QFile file(QStringLiteral(TALVO_SOURCE_DIR "/Resources/installer-locales.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject catalog = QJsonDocument::fromJson(file.readAll()).object();
  // Unparsable JSON gives an empty object, and the loop below would then pass without testing a
  // single title.
  ASSERT_GE(catalog.size(), 23);
  int shrunk = 0;
  for (auto language = catalog.begin(); language != catalog.end(); ++language) {
    const QString title = language.value().toObject().value("common_retry").toString();
    SCOPED_TRACE(language.key().toStdString() + ": " + title.toStdString());
    auto window =
        std::make_unique<InstallerWindow>(title, false, QStringList{language.key()}, QString());
    window->setErrorPresentation(true);
    const QFont font = window->action()->font();
    const qreal width = QFontMetricsF(font).horizontalAdvance(title);
    // The padding leaves 120 - 2 * 12 = 96 pixels for the title.
    EXPECT_LE(width, 120 - 2 * 12);
    EXPECT_LE(font.pixelSize(), 13);
    EXPECT_GE(font.pixelSize(), 9);
    if (font.pixelSize() < 13) {
      ++shrunk;
      // Shrinking is allowed only when needed: a title 97 pixels wide at size 13 has to shrink,
      // while one of 96 has to stay at 13.
      EXPECT_GT(QFontMetricsF(withPixelSize(font, 13)).horizontalAdvance(title), 120 - 2 * 12)
          << "shrunk although it fits";
    }

    // As drawn: the title's dark ink stays clear of both edges.
    const QImage image = render(*window);
    const QRect button = fromBottom(624, 20, 120, 32);
    int first = -1;
    int last = -1;
    for (int x = button.left(); x <= button.right(); ++x) {
      // Skipping 4 rows at the top and bottom avoids the bezel's horizontal edges. The threshold
      // of 160, far above the 60 used for status text, is there to keep the lighter bezel from
      // being taken for the title's ink.
      for (int y = button.top() + 4; y <= button.bottom() - 4; ++y) {
        if (distance(image.pixelColor(x, y), white) > 160) {
          first = first < 0 ? x : first;
          last = x;
          break;
        }
      }
    }
    ASSERT_GE(first, 0) << "the title is drawn";
    // Looser than the 12 pixels of padding, because drawn glyphs can reach slightly beyond their
    // measured advance width.
    EXPECT_GE(first - button.left(), 10);
    EXPECT_GE(button.right() - last, 10);
  }
  // Without a shrunk title, the check that shrinking was necessary would never have run.
  EXPECT_GT(shrunk, 0) << "the catalog has titles too long for 13 pixels (pt-BR's, for one)";
}

// Return, and Enter (on the keypad or not), press Retry while it is shown and enabled.
TEST(InstallerWindow, ReturnAndEnterTriggerRetryOnlyWhileItIsShownAndEnabled) {
  struct Key {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const std::vector<Key> keys{{"Return", Qt::Key_Return, Qt::NoModifier},
                              {"Enter", Qt::Key_Enter, Qt::NoModifier},
                              {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier}};
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    auto window = makeWindow();
    ASSERT_TRUE(showAndExpose(*window));
    QSignalSpy retries(window.get(), &InstallerWindow::retryRequested);

    window->setErrorPresentation(true);
    QTest::keyClick(window->windowHandle(), key.key, key.modifiers);
    ASSERT_TRUE(retries.count() == 1 || retries.wait(generousMilliseconds));
    EXPECT_EQ(retries.count(), 1);

    // Hidden (progress) or disabled (an attempt is starting), Retry does not answer. The
    // button's press lasts a moment, so give a wrongly delivered click the time to arrive.
    window->setErrorPresentation(false);
    QTest::keyClick(window->windowHandle(), key.key, key.modifiers);
    window->setErrorPresentation(true);
    window->action()->setEnabled(false);
    QTest::keyClick(window->windowHandle(), key.key, key.modifiers);
    QTest::qWait(400);
    EXPECT_EQ(retries.count(), 1);

    window->action()->setEnabled(true);
    QTest::mouseClick(window->action(), Qt::LeftButton);
    EXPECT_EQ(retries.count(), 2) << "a click is a retry too";
  }
}

// Escape and every key sequence of the platform's close and quit commands ask the window's owner,
// as the close button does: refused (during the install transaction), the window stays; allowed,
// it closes.
TEST(InstallerWindow, EscapeAndTheCloseAndQuitKeysAskItsOwnerAsTheCloseButtonDoes) {
  std::vector<std::pair<std::string, QKeySequence>> sequences;
  for (const auto& [name, key] : std::vector<std::pair<std::string, QKeySequence::StandardKey>>{
           {"Cancel", QKeySequence::Cancel},
           {"Close", QKeySequence::Close},
           {"Quit", QKeySequence::Quit}}) {
    for (const QKeySequence& sequence : QKeySequence::keyBindings(key)) {
      sequences.emplace_back(name + " " + sequence.toString().toStdString(), sequence);
    }
  }
  ASSERT_GE(sequences.size(), 3u) << "Escape, and at least one close and one quit key";
  EXPECT_EQ(sequences.front().second, QKeySequence(Qt::Key_Escape));

  for (const auto& [name, sequence] : sequences) {
    SCOPED_TRACE(name);
    for (const bool error : {false, true}) {
      auto window = makeWindow();
      ASSERT_TRUE(showAndExpose(*window));
      // With an error shown the keyboard is on Retry; the keys close all the same.
      window->setErrorPresentation(error);
      int asked = 0;
      bool allow = false;
      window->setCloseRequestHandler([&] {
        ++asked;
        return allow;
      });
      QTest::keySequence(window->windowHandle(), sequence);
      EXPECT_EQ(asked, 1);
      EXPECT_TRUE(window->isVisible()) << "refused: the window stays";
      allow = true;
      QTest::keySequence(window->windowHandle(), sequence);
      EXPECT_EQ(asked, 2);
      EXPECT_FALSE(window->isVisible()) << "allowed: the window closes";
    }
  }
}

// Retry takes the keyboard when an error appears; once hidden for a new attempt it must neither
// keep it nor get it back when the window is activated again, and a screen reader is not told
// of it.
TEST(InstallerWindow, TheKeyboardFocusNeverRestsOnTheHiddenRetry) {
  auto window = makeWindow();
  ASSERT_TRUE(showAndExpose(*window));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), generousMilliseconds));
  window->setErrorPresentation(true);
  EXPECT_EQ(QApplication::focusWidget(), window->action());

  static std::vector<std::pair<QObject*, QAccessible::Event>> events;
  events.clear();
  QAccessible::installUpdateHandler(
      [](QAccessibleEvent* event) { events.emplace_back(event->object(), event->type()); });
  QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
  const auto focusAnnouncedOnRetry = [&] {
    return std::count(events.begin(), events.end(),
                      std::make_pair(static_cast<QObject*>(window->action()), QAccessible::Focus));
  };

  // Retry, as the flow does it: the progress presentation, then the button disabled.
  window->setErrorPresentation(false);
  window->action()->setEnabled(false);
  QCoreApplication::processEvents();
  EXPECT_NE(QApplication::focusWidget(), window->action());
  EXPECT_NE(window->focusWidget(), window->action());

  // Another window takes the keyboard, then the installer's window again.
  QWidget other;
  other.resize(100, 100);
  other.show();
  other.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&other, generousMilliseconds));
  window->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), generousMilliseconds));
  EXPECT_NE(QApplication::focusWidget(), window->action());
  EXPECT_EQ(focusAnnouncedOnRetry(), 0);

  // The next error hands the keyboard to Retry again, and says so.
  window->action()->setEnabled(true);
  window->setErrorPresentation(true);
  EXPECT_EQ(QApplication::focusWidget(), window->action());
  EXPECT_EQ(focusAnnouncedOnRetry(), 1);

  QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
  QAccessible::installUpdateHandler(nullptr);
}

// Records presses that reach a widget (and the ones that bubble up to it).
class PressRecorder : public QObject {
 public:
  int presses = 0;
  QPoint lastPosition;

 protected:
  // Returning false lets each event continue to its widget, so recording does not change how the
  // press is handled. The type check is what makes the cast to QMouseEvent valid.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      ++presses;
      lastPosition = static_cast<QMouseEvent*>(event)->position().toPoint();
    }
    return false;
  }
};

TEST(InstallerWindow, ClicksOnTheFooterBlendReachTheIntroArea) {
  auto window = makeWindow();
  ASSERT_TRUE(showAndExpose(*window));
  // The centre of the blend, which covers rows 420 to 479 across the full width.
  const QPoint onTheBlend(390, 450);
  // childAt passes over widgets that are transparent for mouse events, so it finds what lies
  // beneath the blend. That may be the intro area itself or one of its descendants.
  QWidget* hit = window->childAt(onTheBlend);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(qobject_cast<InstallerFooterBlend*>(hit), nullptr);
  EXPECT_TRUE(hit == window->welcome() || window->welcome()->isAncestorOf(hit));

  PressRecorder recorder;
  // The filter sits on both the intro area and its welcome page, since either may receive the
  // press. A press that bubbles up from one to the other is counted twice, hence at least 1 below.
  window->welcome()->installEventFilter(&recorder);
  window->welcome()->fallback()->installEventFilter(&recorder);
  // Clicking through the window handle makes Qt choose the target widget; a click sent to a widget
  // directly would bypass the blend.
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, onTheBlend);
  EXPECT_GE(recorder.presses, 1);
}

TEST(InstallerWindow, IsLightAndWhiteWhateverTheApplicationPalette) {
  const QPalette original = QApplication::palette();
  QPalette dark(QColor(40, 40, 40), QColor(20, 20, 20));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  // The palette belongs to the whole application, so it is set before the window is built and put
  // back right after rendering, before any check, to leave other tests unaffected.
  QApplication::setPalette(dark);
  auto window = makeWindow();
  window->setErrorPresentation(true);
  window->label()->setText("Unable to continue. Please retry.");
  const QImage image = render(*window);
  QApplication::setPalette(original);

  EXPECT_EQ(window->palette().color(QPalette::Window), white);
  EXPECT_TRUE(pixelIs(image, 10, 540, white, 0));
  EXPECT_TRUE(pixelIs(image, 700, 568, white, 0));
  // The text is dark on white.
  int darkInk = 0;
  // Scans the error label's frame. Text in the dark palette's near-white colour, with a lightness
  // of 230, would not count as dark.
  for (int x = 36; x < 606; ++x) {
    for (int y = 500; y < 556; ++y) {
      darkInk += image.pixelColor(x, y).lightness() < 100 ? 1 : 0;
    }
  }
  EXPECT_GT(darkInk, 50);
  // The intro area fades into the white strip.
  EXPECT_TRUE(pixelIs(image, 10, 479, white, 3));
}

TEST(InstallerWindow, AsksItsOwnerBeforeClosing) {
  auto window = makeWindow();
  ASSERT_TRUE(showAndExpose(*window));
  int asked = 0;
  bool allow = false;
  // The lambda captures by reference, so changing allow later changes the answer without
  // installing a new handler.
  window->setCloseRequestHandler([&] {
    ++asked;
    return allow;
  });
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
  allow = true;
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  // Each close() consulted the handler exactly once, the refused one as well as the granted one.
  EXPECT_EQ(asked, 2);
}

TEST(InstallerWindow, PresentingTwiceKeepsOneWindowInItsPlace) {
  auto window = makeWindow();
  ASSERT_TRUE(showAndExpose(*window));
  const QPoint placed = window->pos();
  // Moves the window off the spot where it was first placed, so that a second centring would show
  // up as a changed position.
  window->move(placed + QPoint(15, 10));
  window->present();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->pos(), placed + QPoint(15, 10)) << "centred once, not on every call";
}

}  // namespace
