/*
 * Builds the widgets of the window's content and keeps them in step with the model. Data runs in a
 * ring: handlers on the widgets call operations of the model, the model reports a changed field to
 * its observer, and refresh() copies the new value into the widgets that show it. The section
 * builders store the widgets that refresh() needs, so they have to run before the first refresh.
 * Showing a value must not count as a user's choice; the handlers therefore use signals that Qt
 * does not send for changes made in code, or the signals are blocked during the update.
 */
#include "App/ui/content_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "App/ui/symbols.h"

namespace quorrel {
namespace {

using Field = VoiceRegistryModel::Field;

const QColor kOrange(255, 149, 0);
const QColor kGreen(40, 180, 80);

enum class TextStyle { title2, body, callout, caption, caption2 };

// Works on a copy of the application's font, so the family follows the desktop, while the heights
// are fixed in pixels and do not follow the point size set there.
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal) {
  QFont f = QApplication::font();
  // Narrow letters where the font family has them: the window's texts and
  // buttons were measured for a narrow system font.
  f.setStretch(QFont::SemiCondensed);
  switch (style) {
    case TextStyle::title2: f.setPixelSize(20); break;
    case TextStyle::body: f.setPixelSize(13); break;
    case TextStyle::callout: f.setPixelSize(12); break;
    case TextStyle::caption: f.setPixelSize(11); break;
    case TextStyle::caption2: f.setPixelSize(10); break;
  }
  f.setWeight(weight);
  return f;
}

QString rgba(const QColor& c, double alpha) {
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// Text in the secondary or tertiary shade of the window's text colour.
QString shade(double alpha) {
  // The colour is read from the palette when the sheet is built and goes into it as fixed numbers.
  return "color: " + rgba(QApplication::palette().color(QPalette::WindowText), alpha) + ";";
}

// The format is set explicitly because a QLabel otherwise guesses it, and a voice name or status
// message that looks like markup would be rendered as rich text. The label has no parent until it
// is placed in a widget's layout.
QLabel* label(const QString& text, TextStyle style, QFont::Weight weight = QFont::Normal,
              const QString& sheet = {}) {
  auto* l = new QLabel(text);
  l->setFont(textFont(style, weight));
  l->setTextFormat(Qt::PlainText);
  if (!sheet.isEmpty()) l->setStyleSheet(sheet);
  return l;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Button texts are shown as they are: "&" marks no shortcut.
QString buttonText(const QString& text) {
  QString escaped = text;
  return escaped.replace("&", "&&");
}

// The text of a disabled button: the button text's colour at 60 %, which
// keeps a contrast of at least 3:1 on the button's light or dark background.
QString disabledText() { return rgba(QApplication::palette().color(QPalette::ButtonText), 0.6); }

// The accent-coloured style of the window's main actions.
void makeProminent(QPushButton* button) {
  // A widget's own sheet wins over those of its ancestors, here the one the constructor sets on
  // the view. That is why the disabled state is spelled out again: with the first rule alone, a
  // disabled button would keep the highlight colours.
  button->setStyleSheet(
      "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
      " border: none; border-radius: 5px; padding: 4px 6px; }"
      "QPushButton:pressed { background: palette(dark); }"
      "QPushButton:disabled { background: palette(base); border: 1px solid palette(mid);"
      " color: " +
      disabledText() + "; }");
}

// A line of text shown whole when it fits, else cut at the end with "…";
// the whole line is its tool tip. It yields its width to its neighbours.
class ElidedLabel final : public QLabel {
 public:
  using QLabel::QLabel;

  void setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    // The size hint is computed from full_, and the layout cannot notice that it changed unless it
    // is told. elide() then cuts the text for the present width, and resizeEvent() cuts it anew
    // when the layout changes that width.
    updateGeometry();
    elide();
  }
  QSize sizeHint() const override {
    QSize hint = QLabel::sizeHint();
    // QLabel's own hint measures the text now shown, which may be cut already, so a shortened
    // label would not ask for its room back. The width is taken from full_ instead: a text of 300
    // pixels with margins of 0 asks for 300, even while 200 are shown.
    hint.setWidth(fontMetrics().horizontalAdvance(full_) + contentsMargins().left() +
                  contentsMargins().right() + 2 * margin());
    return hint;
  }
  // A minimum width of 0 lets the layout squeeze the label below its text, so a long voice name
  // cannot raise the minimum width of the window.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  void elide() {
    // The cut text goes to the base class and full_ stays as it is, so that a label that grows
    // wider can show more again.
    QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width()));
  }

  QString full_;
};

QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QVBoxLayout* column(int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// Setting the layout makes the new widget the parent of the widgets in it, those in nested layouts
// included. The builders can therefore create widgets without a parent and leave their deletion to
// Qt.
QWidget* widgetWith(QLayout* layout) {
  auto* w = new QWidget;
  w->setLayout(layout);
  return w;
}

}  // namespace

// The references and the monitor switch are taken out of the services before the model receives
// them by move. This works because members are initialised in the order of their declaration,
// where model_ comes after the other three; keep that order in the class. The sections are built
// in the body, since they read model_.voices().
ContentView::ContentView(VoiceRegistryModel::Services services, QWidget* parent)
    : QWidget(parent),
      controller_(services.controller),
      monitor_(services.monitor),
      legacyVoice_(services.legacyVoice),
      model_(std::move(services)) {
  auto* body = new QVBoxLayout(this);
  body->setContentsMargins(18, 18, 18, 18);
  body->setSpacing(14);
  body->addWidget(headerSection());
  body->addWidget(alertControlsCard());
  body->addWidget(voicesListSection(), 1);
  body->addWidget(actionBar());
  body->addWidget(footerBar());
  // Compact, quiet buttons, so that the action bar fits the window's width.
  setStyleSheet(
      "QPushButton { background: palette(base); color: palette(button-text);"
      " border: 1px solid palette(mid); border-radius: 5px; padding: 3px 5px; }"
      "QPushButton:pressed { background: palette(midlight); }"
      "QPushButton:disabled { color: " +
      disabledText() + "; }");
  // At least 680 wide, and never so narrow that a button's text is cut (as
  // measured with the style sheets applied).
  ensurePolished();
  // expandedTo() takes the larger value in each direction: a layout that needs 720 × 500 gives a
  // minimum of 720 × 590.
  setMinimumSize(QSize(680, 590).expandedTo(body->minimumSize()));

  // Starting values take the same path as later changes. By now the widgets have parents;
  // setVisible(true) on a widget without one would open it as a window of its own. The phrases
  // come before the phrase mode, which is looked up among the entries refreshPhrases() fills in.
  // dbReadable needs no turn, as it shares its refresh with axTrusted.
  for (Field field : {Field::voices, Field::selectedVoiceID, Field::defaultVoiceText,
                      Field::alertVoiceText, Field::speakAlertsEnabled, Field::availablePhrases,
                      Field::phraseMode, Field::startDelaySeconds, Field::statusMessage,
                      Field::isWorking, Field::axTrusted}) {
    refresh(field);
  }
  // The observer holds a plain pointer to the view, which fits because the model is a member of
  // the view. It is added after the first pass, when the widgets it updates exist and are filled.
  model_.addObserver([this](Field field) { refresh(field); });

  axPollTimer_.setTimerType(Qt::PreciseTimer);
  axPollTimer_.setInterval(1500);
  connect(&axPollTimer_, &QTimer::timeout, this, [this] { model_.pollAccessibilityStatus(); });
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;  // shown again by the window system, not appearing
  model_.repairRegistration();
  if (controller_.isTalkingAlertsEnabled()) monitor_.start();
  // Starting a running timer begins its interval again, so without the check a window that
  // reappears would put off the poll that is due. The timer is not stopped when the view is
  // hidden.
  if (!axPollTimer_.isActive()) axPollTimer_.start();
}

QWidget* ContentView::headerSection() {
  auto* header = row(12);
  const QIcon appIcon = QApplication::windowIcon();
  // Without a window icon the header begins with the title instead of an empty label.
  if (!appIcon.isNull()) {
    auto* icon = new QLabel;
    icon->setPixmap(appIcon.pixmap(44, 44));
    header->addWidget(icon);
  }
  auto* titles = column(2);
  auto* titleRow = row(8);
  titleRow->addWidget(label("Quorrel", TextStyle::title2, QFont::Bold));
  // The count is written when the header is built. The label is not stored, and refreshVoices()
  // changes just the icons of the rows.
  auto* badge = label(QString("%1 Offline Voices").arg(model_.voices().size()), TextStyle::caption,
                      QFont::DemiBold,
                      QString("color: %1; background: %2; border-radius: 8px; padding: 2px 8px;")
                          .arg(kOrange.name(), rgba(kOrange, 0.18)));
  titleRow->addWidget(badge);
  titleRow->addStretch();
  titles->addLayout(titleRow);
  titles->addWidget(label("Natural offline voices for macOS notifications, \"Pardon me!\" alerts, "
                          "Spoken Content, and say.",
                          TextStyle::caption, QFont::Normal, shade(0.55)));
  header->addLayout(titles);
  header->addStretch();
  progress_ = new QProgressBar;
  progress_->setObjectName("progress");
  // A range from 0 to 0 makes the bar a busy indicator without a percentage; refresh() shows it
  // while the model is working.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(48, 8);
  header->addWidget(progress_);
  return widgetWith(header);
}

QWidget* ContentView::alertControlsCard() {
  auto* card = new QFrame;
  card->setObjectName("alertControlsCard");
  // The rule selects the card by its object name so that the background stays on the card; a sheet
  // without a selector would reach the widgets inside it too. The monitor badge and the permission
  // warning do the same.
  card->setStyleSheet(
      QString("QFrame#alertControlsCard { background: %1; border-radius: 10px; }")
          .arg(rgba(QApplication::palette().color(QPalette::WindowText), 0.06)));
  auto* content = new QVBoxLayout(card);
  content->setContentsMargins(12, 12, 12, 12);
  content->setSpacing(10);

  speakAlertsToggle_ =
      new QCheckBox("Speak alert announcements aloud (\"Pardon me!\", Calendar, dialogs)");
  speakAlertsToggle_->setObjectName("speakAlertsToggle");
  speakAlertsToggle_->setFont(textFont(TextStyle::callout, QFont::Medium));
  // The clicked signal comes from user input and not from setChecked(), so refresh() can set the
  // box without calling back into the model.
  connect(speakAlertsToggle_, &QCheckBox::clicked, this,
          [this](bool on) { model_.toggleSpeakAlerts(on); });
  content->addWidget(speakAlertsToggle_);

  auto* pickers = row(14);
  phrasePicker_ = new QComboBox;
  phrasePicker_->setObjectName("phrasePicker");
  // The activated signal reports a user's choice, not a call of setCurrentIndex(). The item's data
  // is an index into phraseEntries_. Separators carry no data and are passed over, and the mode
  // can be dereferenced because refreshPhrases() gives data just to entries that have one.
  connect(phrasePicker_, &QComboBox::activated, this, [this](int index) {
    const auto entry = phrasePicker_->itemData(index);
    if (entry.isValid()) model_.updatePhraseMode(*phraseEntries_.at(entry.toUInt()).mode);
  });
  delayPicker_ = new QComboBox;
  delayPicker_->setObjectName("delayPicker");
  // The number itself is the item's data, so the handler reads back the exact delay and
  // refreshDelay() can find the item by its value.
  for (double option : kDelayOptions) delayPicker_->addItem(qs(delayOptionLabel(option)), option);
  connect(delayPicker_, &QComboBox::activated, this,
          [this](int index) { model_.updateStartDelay(delayPicker_->itemData(index).toDouble()); });
  const std::pair<const char*, QComboBox*> labelled[] = {{"Alert phrase:", phrasePicker_},
                                                          {"Delay:", delayPicker_}};
  // Both pickers have the stretch factor 1 but stop growing at these widths. With the 14 pixels
  // between them they take at most 529, and the stretch after them takes the rest, which keeps
  // them at the left.
  const int widths[] = {330, 185};
  for (size_t i = 0; i < 2; ++i) {
    auto* picker = row(6);
    picker->addWidget(new QLabel(labelled[i].first));
    picker->addWidget(labelled[i].second, 1);
    QWidget* w = widgetWith(picker);
    w->setMaximumWidth(widths[i]);
    pickers->addWidget(w, 1);
  }
  pickers->addStretch(0);
  content->addLayout(pickers);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(shade(0.15));
  content->addWidget(divider);

  auto* statusRow = row(10);
  auto* lines = column(2);
  statusLine_ = label("", TextStyle::caption, QFont::Medium);
  statusLine_->setObjectName("statusLine");
  lines->addWidget(statusLine_);
  auto* voiceLines = row(12);
  for (QLabel** line : {&defaultVoiceLine_, &alertVoiceLine_}) {
    // The members are declared as QLabel because ElidedLabel is local to this file. refresh()
    // casts them back without a check, so both lines must be made as ElidedLabel here.
    auto* l = new ElidedLabel;
    l->setFont(textFont(TextStyle::caption2));
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(shade(0.55));
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    *line = l;
  }
  defaultVoiceLine_->setObjectName("defaultVoiceLine");
  alertVoiceLine_->setObjectName("alertVoiceLine");
  voiceLines->addWidget(defaultVoiceLine_);
  voiceLines->addWidget(label("\u00B7", TextStyle::caption2, QFont::Normal, shade(0.3)));
  voiceLines->addWidget(alertVoiceLine_);
  voiceLines->addStretch();
  lines->addLayout(voiceLines);
  statusRow->addLayout(lines, 1);

  auto* badgeRow = row(4);
  auto* shield = new QLabel;
  shield->setPixmap(symbolPixmap(Symbol::checkmarkShieldFill, kGreen, 12));
  badgeRow->addWidget(shield);
  badgeRow->addWidget(label("Live Notification Monitor Active", TextStyle::caption2,
                            QFont::DemiBold, QString("color: %1;").arg(kGreen.name())));
  monitorBadge_ = widgetWith(badgeRow);
  monitorBadge_->setObjectName("monitorBadge");
  monitorBadge_->setAttribute(Qt::WA_StyledBackground);
  monitorBadge_->setStyleSheet(
      QString("QWidget#monitorBadge { background: %1; border-radius: 10px; }")
          .arg(rgba(kGreen, 0.16)));
  badgeRow->setContentsMargins(8, 4, 8, 4);
  statusRow->addWidget(monitorBadge_);
  content->addLayout(statusRow);

  permissionWarning_ = new QFrame;
  permissionWarning_->setObjectName("permissionWarning");
  permissionWarning_->setStyleSheet(
      QString("QFrame#permissionWarning { background: %1; border-radius: 8px; }")
          .arg(rgba(kOrange, 0.14)));
  auto* warning = new QHBoxLayout(permissionWarning_);
  warning->setContentsMargins(10, 10, 10, 10);
  warning->setSpacing(10);
  auto* triangle = new QLabel;
  triangle->setPixmap(symbolPixmap(Symbol::exclamationmarkTriangleFill, kOrange, 16));
  warning->addWidget(triangle);
  auto* text = label(
      "Grant one-time Accessibility permission so Quorrel can speak Notification Center banners "
      "& dialogs directly (bypassing Apple's legacy speechsynthesisd sandbox).",
      TextStyle::caption);
  // Wrapped text can grow in height when the card is narrow; on a single line this long sentence
  // would set the minimum width of the whole window.
  text->setWordWrap(true);
  warning->addWidget(text, 1);
  auto* grant = new QPushButton(buttonText("Grant Accessibility\u2026"));
  grant->setObjectName("grantAccessibility");
  grant->setFont(textFont(TextStyle::caption));
  makeProminent(grant);
  connect(grant, &QPushButton::clicked, this, [this] { model_.requestAccessibilityPermission(); });
  warning->addWidget(grant);
  content->addWidget(permissionWarning_);
  return card;
}

QWidget* ContentView::voicesListSection() {
  voiceList_ = new QListWidget;
  voiceList_->setObjectName("voiceList");
  voiceList_->setMinimumHeight(205);
  voiceList_->setSelectionMode(QAbstractItemView::SingleSelection);
  voiceList_->setStyleSheet(
      "QListWidget::item:selected { background: rgba(0, 122, 255, 0.18); }"
      "QListWidget::item { border-bottom: 1px solid rgba(0, 0, 0, 0.06); }");
  // Rows are built once, in the model's order, and voiceIcons_ receives the icon of a row at the
  // same index as its voice. The icons stay empty until refreshVoices() fills them.
  for (const VoiceStatusItem& voice : model_.voices()) {
    const QString id = qs(voice.spec.identifier);
    auto* line = row(10);
    line->setContentsMargins(8, 5, 8, 5);
    auto* icon = new QLabel;
    voiceIcons_.push_back(icon);
    line->addWidget(icon);
    auto* names = column(1);
    names->addWidget(label(qs(voice.spec.displayName), TextStyle::body, QFont::Medium));
    names->addWidget(label(qs(voice.spec.summary), TextStyle::caption2, QFont::Normal,
                           shade(0.55)));
    line->addLayout(names);
    line->addStretch();
    line->addWidget(
        label(qs(voice.spec.genderLabel), TextStyle::caption, QFont::Normal, shade(0.55)));
    auto* play = new QPushButton(symbolIcon(Symbol::playFill, palette().color(QPalette::ButtonText), 10),
                                 "Play");
    play->setObjectName("play:" + id);
    play->setFont(textFont(TextStyle::caption));
    // The handler keeps its own copy of the identifier, since the loop variable refers to an
    // element of the model's vector. Selecting comes first, so that the voice heard is also the
    // one the action bar works on.
    connect(play, &QPushButton::clicked, this, [this, id = voice.spec.identifier] {
      model_.setSelectedVoiceID(id);
      model_.speakAlertSample(id);
    });
    line->addWidget(play);

    auto* item = new QListWidgetItem(voiceList_);
    // The identifier links the row to its voice in both directions: the selection handler reads
    // it, and refreshSelection() searches for it.
    item->setData(Qt::UserRole, id);
    QWidget* rowWidget = widgetWith(line);
    // A list item does not ask the widget laid over it for its size. Without this hint the row
    // would get the height of an empty text item and cut the widget off.
    item->setSizeHint(rowWidget->sizeHint());
    voiceList_->setItemWidget(item, rowWidget);
  }
  connect(voiceList_, &QListWidget::itemSelectionChanged, this, [this] {
    const QList<QListWidgetItem*> selected = voiceList_->selectedItems();
    // The signal also comes when the selection becomes empty; the model then keeps the voice it
    // has.
    if (!selected.isEmpty()) {
      model_.setSelectedVoiceID(selected.front()->data(Qt::UserRole).toString().toStdString());
    }
  });
  return voiceList_;
}

// Buttons made here are collected in actionButtons_, which refresh() disables while the model is
// working. The Play, permission and settings buttons are made directly and stay enabled.
QPushButton* ContentView::actionButton(const QString& text, std::function<void()> action) {
  auto* button = new QPushButton(buttonText(text));
  button->setFont(textFont(TextStyle::caption));
  connect(button, &QPushButton::clicked, this, std::move(action));
  actionButtons_.push_back(button);
  return button;
}

QWidget* ContentView::actionBar() {
  auto* bar = row(8);
  // On two lines: on one, the six buttons would not fit the narrowest window.
  QPushButton* setDefault = actionButton("Set Selected as System &\n\"Pardon Me!\" Voice",
                                         [this] { model_.applySelectedAsSystemDefault(); });
  setDefault->setObjectName("setDefault");
  makeProminent(setDefault);
  bar->addWidget(setDefault);
  // The selected voice is read at the click, not when the bar is built.
  bar->addWidget(actionButton("Preview Alert",
                              [this] { model_.speakAlertSample(model_.selectedVoiceID()); }));
  bar->addWidget(actionButton("Test Notification", [this] { model_.testLiveNotification(); }));
  QPushButton* samantha = actionButton("Hear Old Samantha", [this] {
    model_.speakAlertSample(VoiceRegistryModel::kLegacyVoiceID);
    // Set after the call for the sample, so that this text replaces a message which that call may
    // have set by then. Availability is asked at the click.
    model_.setStatusMessage(legacyVoice_.isAvailable()
                                ? "Playing legacy robotic Samantha comparison\u2026"
                                : "Hear Old Samantha needs espeak-ng, which is not installed.");
  });
  samantha->setObjectName("hearOldSamantha");
  bar->addWidget(samantha);
  bar->addStretch();
  bar->addWidget(actionButton("Repair", [this] { model_.repairRegistration(); }));
  bar->addWidget(
      actionButton("Restore Apple Default", [this] { model_.restoreAppleDefaultVoice(); }));
  return widgetWith(bar);
}

QWidget* ContentView::footerBar() {
  auto* footer = row(6);
  auto* settings = new QPushButton(buttonText("Open Spoken Content Settings\u2026"));
  settings->setFont(textFont(TextStyle::caption));
  connect(settings, &QPushButton::clicked, this, [this] { model_.openSpokenContentSettings(); });
  footer->addWidget(settings);
  footer->addStretch();
  footer->addWidget(label("100% offline \u00B7 Proprietary licence \u00B7 https://tanwhisk.com/quorrel",
                          TextStyle::caption2, QFont::Normal, shade(0.3)));
  return widgetWith(footer);
}

// Serves the constructor's first pass as well as the observer, so a case must not count on an
// earlier value being shown. The switch has no default, which lets compiler warnings point out a
// field without a case.
void ContentView::refresh(Field field) {
  switch (field) {
    case Field::voices: refreshVoices(); break;
    case Field::selectedVoiceID: refreshSelection(); break;
    case Field::defaultVoiceText:
      // Both voice lines must be set through setFullText(); QLabel's setText() would leave full_
      // and the tool tip at the old value, and the next resize would bring the old text back.
      static_cast<ElidedLabel*>(defaultVoiceLine_)->setFullText(qs(model_.defaultVoiceText()));
      break;
    case Field::alertVoiceText:
      static_cast<ElidedLabel*>(alertVoiceLine_)->setFullText(qs(model_.alertVoiceText()));
      break;
    case Field::speakAlertsEnabled:
      speakAlertsToggle_->setChecked(model_.speakAlertsEnabled());
      // The indicator depends on this switch as well as on the two access states, so it is worked
      // out again when one of them changes.
      refreshMonitorIndicator();
      break;
    case Field::availablePhrases: refreshPhrases(); break;
    case Field::phraseMode: refreshPhraseMode(); break;
    case Field::startDelaySeconds: refreshDelay(); break;
    case Field::statusMessage: statusLine_->setText(qs(model_.statusMessage())); break;
    case Field::isWorking:
      progress_->setVisible(model_.isWorking());
      for (QPushButton* button : actionButtons_) button->setEnabled(!model_.isWorking());
      break;
    case Field::axTrusted:
    case Field::dbReadable: refreshMonitorIndicator(); break;
  }
}

void ContentView::refreshVoices() {
  const std::vector<VoiceStatusItem>& voices = model_.voices();
  // The double bound covers a list whose length differs from the rows built: with 7 voices and 6
  // icons, the seventh voice is passed over.
  for (size_t i = 0; i < voices.size() && i < voiceIcons_.size(); ++i) {
    voiceIcons_[i]->setPixmap(
        voices[i].registered ? symbolPixmap(Symbol::checkmarkCircleFill, kGreen, 18)
                             : symbolPixmap(Symbol::clockBadgeExclamationmark, kOrange, 18));
  }
}

void ContentView::refreshSelection() {
  // Without the blocker, selecting the row would call the selection handler, which would set the
  // voice on the model again while it is still reporting the change. The list's selection model is
  // a separate object and still has the view repainted.
  const QSignalBlocker blocker(voiceList_);
  const QString id = qs(model_.selectedVoiceID());
  // Clearing first means that an identifier found in no row leaves the list without a selection.
  voiceList_->clearSelection();
  for (int i = 0; i < voiceList_->count(); ++i) {
    if (voiceList_->item(i)->data(Qt::UserRole).toString() == id) {
      voiceList_->setCurrentRow(i);
      voiceList_->item(i)->setSelected(true);
    }
  }
}

void ContentView::refreshPhrases() {
  const QSignalBlocker blocker(phrasePicker_);
  // The entries and the items must be replaced together, because the items' data are indexes into
  // phraseEntries_. A phrase, a separator and another phrase give items with the data 0, none and
  // 2.
  phraseEntries_ = phrasePickerEntries(model_.availablePhrases());
  phrasePicker_->clear();
  for (size_t i = 0; i < phraseEntries_.size(); ++i) {
    if (phraseEntries_[i].mode) {
      phrasePicker_->addItem(qs(phraseEntries_[i].label), static_cast<uint>(i));
    } else {
      phrasePicker_->insertSeparator(phrasePicker_->count());
    }
  }
  // Adding the first item to an empty box makes it the current one, so the model's phrase has to
  // be selected again after the refill.
  refreshPhraseMode();
}

void ContentView::refreshPhraseMode() {
  const QSignalBlocker blocker(phrasePicker_);
  const std::optional<size_t> entry = phrasePickerSelection(phraseEntries_, model_.phraseMode());
  // findData() turns the entry's index into the row of the box. When no entry matches the model's
  // phrase, -1 leaves the box without a choice.
  phrasePicker_->setCurrentIndex(
      entry ? phrasePicker_->findData(static_cast<uint>(*entry)) : -1);
}

void ContentView::refreshDelay() {
  const QSignalBlocker blocker(delayPicker_);
  // The box holds just the values of kDelayOptions, so the model's delay is mapped to one of them
  // before the search; a value that findData() does not find would leave the box empty.
  const double shown = nearestDelayOption(kDelayOptions, model_.startDelaySeconds());
  delayPicker_->setCurrentIndex(delayPicker_->findData(shown));
}

void ContentView::refreshMonitorIndicator() {
  const MonitorIndicator indicator =
      monitorIndicator(model_.speakAlertsEnabled(), model_.axTrusted(), model_.dbReadable());
  // Both lines test the same value, so at most one of the two widgets is visible; a value that is
  // neither hides both.
  monitorBadge_->setVisible(indicator == MonitorIndicator::badge);
  permissionWarning_->setVisible(indicator == MonitorIndicator::warning);
}

}  // namespace quorrel
