#include "TalvoInstaller/InstallerWindow.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QKeySequence>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtMath>
#include <algorithm>

#include "TalvoInstaller/InstallerAccessibility.hpp"
#include "TalvoInstaller/WindowFit.hpp"

namespace TalvoInstaller {
namespace {

// Frames are designed with the origin at the bottom-left corner of the content area.
QRect frameFromBottom(int x, int y, int width, int height) {
  return QRect(x, InstallerWindow::contentHeight - y - height, width, height);
}

const QRect introFrame = frameFromBottom(0, 90, 780, 480);
const QRect footerFrame = frameFromBottom(0, 90, 780, 60);
const QRect progressLabelFrame = frameFromBottom(36, 20, 620, 26);
const QRect errorLabelFrame = frameFromBottom(36, 14, 570, 56);
const QRect barFrame = frameFromBottom(36, 62, 708, 8);
const QRect percentageFrame = frameFromBottom(662, 20, 82, 26);
const QRect actionFrame = frameFromBottom(624, 20, 120, 32);
constexpr int progressLabelPixelSize = 17;
constexpr int errorLabelPixelSize = 15;
constexpr int percentagePixelSize = 17;
constexpr int actionPixelSize = 13;
// A title keeps this much room from each edge of the button, and shrinks (down to the smallest
// size still read comfortably) where a translation is too long for it at the design's size.
constexpr int actionTitlePadding = 12;
constexpr int actionMinimumPixelSize = 9;

// A font of the design's `pixelSize` at `scale`. Rounded down, so that a text scaled with its
// frame never takes more room in it than at the design size.
QFont systemFont(int pixelSize, qreal scale = 1) {
  QFont font = QApplication::font();
  font.setPixelSize(std::max(1, qFloor(pixelSize * scale + 1e-9)));
  font.setWeight(QFont::Normal);
  return font;
}

QFont actionFont(const QString& title, qreal scale) {
  const qreal room =
      scaledLength(actionFrame.width(), scale) - 2 * scaledLength(actionTitlePadding, scale);
  const int largest = systemFont(actionPixelSize, scale).pixelSize();
  const int smallest = systemFont(actionMinimumPixelSize, scale).pixelSize();
  for (int size = largest; size > smallest; --size) {
    const QFont font = systemFont(size);
    if (QFontMetricsF(font).horizontalAdvance(title) <= room) {
      return font;
    }
  }
  return systemFont(smallest);
}

// A complete light palette on white, so that no colour comes from a dark desktop theme.
QPalette lightPalette() {
  QPalette palette(QColor(0xf5, 0xf5, 0xf7), Qt::white);
  const QColor text(0x26, 0x26, 0x26);
  const QColor disabledText(0xa0, 0xa0, 0xa0);
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::Text, text);
    palette.setColor(group, QPalette::ButtonText, text);
  }
  palette.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
  palette.setColor(QPalette::Disabled, QPalette::Text, disabledText);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, Qt::white);
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Highlight, QColor::fromRgbF(0.04f, 0.48f, 1.0f, 1.0f));
    palette.setColor(group, QPalette::HighlightedText, Qt::white);
  }
  return palette;
}

}  // namespace

InstallerWindow::InstallerWindow(const QString& retryTitle, bool rightToLeft,
                                 const QStringList& preferredLanguages,
                                 const QString& resourcesDirectory, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      retryTitle_(retryTitle),
      welcome_(QRect(), preferredLanguages, resourcesDirectory, this),
      footer_(footerFrame, this),
      label_(this),
      bar_(this),
      percentage_(this),
      action_(this),
      closeKeys_(this),
      enterKeys_(this) {
  registerInstallerAccessibility();
  // Titled, closable and minimisable, never resized or zoomed.
  setWindowTitle(QStringLiteral("Talvo Installer"));
  setPalette(lightPalette());
  setAutoFillBackground(true);

  // Only the status line follows the language's direction; every other control keeps its place.
  label_.setWordWrap(true);
  label_.setAlignment((rightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute |
                      Qt::AlignTop);
  label_.setBaseWritingDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);

  action_.setText(retryTitle_);
  action_.setAccessibleName(retryTitle_);

  bar_.setIndeterminate(false);
  bar_.setMinValue(0);
  bar_.setMaxValue(100);

  connect(&action_, &QPushButton::clicked, this, &InstallerWindow::retryRequested);

  percentage_.setTextFormat(Qt::PlainText);
  percentage_.setWordWrap(false);
  percentage_.setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignTop);

  // Every frame and font, at the design size until the window is fitted to a screen.
  setFixedSize(contentWidth, contentHeight);
  applyScale(1);
  action_.setShortcut(QKeySequence(Qt::Key_Return));
  bindKeys();
  action_.setAutoDefault(false);
  // Clicking must not leave a focus ring on the button; keyboard users can still tab to it.
  action_.setFocusPolicy(Qt::TabFocus);
}

InstallerWindow::~InstallerWindow() = default;

// The keys people expect of a window. Escape and the platform's close and quit keys (Ctrl+W,
// Ctrl+F4 and Ctrl+Q here; Command-W and Command-Q on a Mac) ask to close it, as its close
// button does and under the same rules. Enter, on the keypad or not, does what Return does.
void InstallerWindow::bindKeys() {
  QList<QKeySequence> closing;
  for (const auto key : {QKeySequence::Cancel, QKeySequence::Close, QKeySequence::Quit}) {
    closing += QKeySequence::keyBindings(key);
  }
  closeKeys_.setKeys(closing);
  closeKeys_.setContext(Qt::WindowShortcut);
  connect(&closeKeys_, &QShortcut::activated, this, [this] { close(); });

  enterKeys_.setKeys(
      {QKeySequence(Qt::Key_Enter), QKeySequence(Qt::KeypadModifier | Qt::Key_Enter)});
  enterKeys_.setContext(Qt::WindowShortcut);
  connect(&enterKeys_, &QShortcut::activated, this, [this] {
    if (action_.isVisible() && action_.isEnabled()) {
      action_.animateClick();
    }
  });
}

void InstallerWindow::present() {
  if (!centred_) {
    fitToScreen();
    centred_ = true;
  }
  show();
  raise();
  activateWindow();
  watchWindowHandle();
  updateIntroPlayback();
}

void InstallerWindow::fitToScreen() {
  if (const QScreen* screen = this->screen()) {
    fitInto(screen->availableGeometry());
  }
}

// After a change of the screen or of the frame: a window that still fits at its scale stays
// where the user may have moved it; one that no longer does is fitted and centred again.
void InstallerWindow::refitToScreen() {
  const QScreen* screen = this->screen();
  const QWindow* handle = windowHandle();
  if (!screen || !handle) {
    return;
  }
  const QRect available = screen->availableGeometry();
  const WindowFit fit =
      WindowFit::into(QSize(contentWidth, contentHeight), available, handle->frameMargins());
  if (fit.scale == scale_ && available.contains(frameGeometry())) {
    fittedFrame_ = handle->frameMargins();
    return;
  }
  fitInto(available);
}

void InstallerWindow::fitInto(const QRect& available) {
  const QWindow* handle = windowHandle();
  fittedFrame_ = handle ? handle->frameMargins() : QMargins();
  const WindowFit fit =
      WindowFit::into(QSize(contentWidth, contentHeight), available, fittedFrame_);
  applyScale(fit.scale);
  setFixedSize(fit.geometry.size());
  // The content area itself, not the frame, which window systems place each in their own way.
  setGeometry(fit.geometry);
}

// The screen's free area changes with its resolution, its scale factor and its panels; the
// window follows it, and follows the window onto another screen. Whether the window can be seen
// at all (exposed, or minimised and unmapped) decides whether the intro plays.
void InstallerWindow::watchWindowHandle() {
  QWindow* handle = windowHandle();
  if (!handle || handle == watchedWindow_) {
    return;
  }
  watchedWindow_ = handle;
  handle->installEventFilter(this);
  connect(handle, &QWindow::screenChanged, this, [this](QScreen* screen) {
    if (watchedScreen_) {
      disconnect(watchedScreen_, nullptr, this, nullptr);
    }
    watchedScreen_ = screen;
    if (screen) {
      connect(screen, &QScreen::availableGeometryChanged, this, &InstallerWindow::refitToScreen);
      refitToScreen();
    }
  });
  watchedScreen_ = handle->screen();
  if (watchedScreen_) {
    connect(watchedScreen_, &QScreen::availableGeometryChanged, this,
            &InstallerWindow::refitToScreen);
  }
}

bool InstallerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ && event->type() == QEvent::Expose) {
    // After the window has taken the exposure in, so that isExposed() tells the new state.
    QTimer::singleShot(0, this, &InstallerWindow::updateIntroPlayback);
  }
  return QWidget::eventFilter(watched, event);
}

// The intro loops only while someone can see it: not behind an error, where the window waits for
// the user and a video would only spend the battery, nor while the window is hidden, minimised
// or unexposed. Retry plays it on from where it stood.
void InstallerWindow::updateIntroPlayback() {
  const QWindow* handle = windowHandle();
  const bool seen = isVisible() && !isMinimized() && handle && handle->isExposed();
  welcome_.setPlaybackAllowed(seen && !error_);
}

bool InstallerWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
      updateIntroPlayback();
      break;
    default:
      break;
  }
  // A window manager tells the frame it draws around the window once the window is mapped;
  // with a frame other than the one allowed for, the window may not fit any more.
  if ((event->type() == QEvent::Move || event->type() == QEvent::Show) && centred_) {
    if (const QWindow* handle = windowHandle(); handle && handle->frameMargins() != fittedFrame_) {
      refitToScreen();
    }
  }
  return handled;
}

void InstallerWindow::applyScale(qreal scale) {
  scale_ = scale;
  welcome_.setGeometry(scaledFrame(introFrame, scale));
  welcome_.setContentScale(scale);
  footer_.setGeometry(scaledFrame(footerFrame, scale));
  bar_.setGeometry(scaledFrame(barFrame, scale));
  percentage_.setGeometry(scaledFrame(percentageFrame, scale));
  percentage_.setFont(systemFont(percentagePixelSize, scale));
  action_.setGeometry(scaledFrame(actionFrame, scale));
  action_.setFont(actionFont(retryTitle_, scale));
  layOutStatusLine();
}

void InstallerWindow::layOutStatusLine() {
  // Two lines of the error fit beside the button, ending 18 pixels before it.
  label_.setGeometry(scaledFrame(error_ ? errorLabelFrame : progressLabelFrame, scale_));
  label_.setFont(systemFont(error_ ? errorLabelPixelSize : progressLabelPixelSize, scale_));
}

void InstallerWindow::setErrorPresentation(bool error) {
  error_ = error;
  if (!error && (action_.hasFocus() || focusWidget() == &action_)) {
    // Before Retry is hidden: left to itself, Qt would look for the next control to focus, find
    // none, and leave the focus (and a screen reader's attention) on the hidden button, to
    // which it also returns whenever the window becomes active again.
    setFocus(Qt::OtherFocusReason);
  }
  bar_.setVisible(!error);
  percentage_.setVisible(!error);
  action_.setVisible(error);
  layOutStatusLine();
  updateIntroPlayback();
  if (error) {
    bar_.removeAnimation(DownloadProgressView::activityKey);
    action_.setText(retryTitle_);
    action_.setEnabled(true);
    // The keyboard and a screen reader land on the one thing there is to do.
    action_.setFocus(Qt::OtherFocusReason);
  }
}

void InstallerWindow::setCloseRequestHandler(std::function<bool()> handler) {
  closeRequestHandler_ = std::move(handler);
}

void InstallerWindow::closeEvent(QCloseEvent* event) {
  if (closeRequestHandler_ && !closeRequestHandler_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace TalvoInstaller
