// The application's one main window and its menus, and the window toolkit's
// side of the application delegate (QtApplicationPort).
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "App/shell/app_delegate.h"
#include "App/ui/content_view.h"

class QAction;
class QMenu;

namespace quorrel {

inline constexpr char kMainWindowTitle[] =
    "Quorrel \u2014 Natural Spoken Alerts & System Voices for Mac";

// 760 × 660 of content with the title above, at least 680 × 610.
class MainWindow final : public QMainWindow {
 public:
  MainWindow(ContentView* content, const std::vector<QMenu*>& menus);

  // Called as the window closes.
  void setCloseHandler(std::function<void()> willClose) { willClose_ = std::move(willClose); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> willClose_;
};

class QtApplicationPort final : public ApplicationPort {
 public:
  // Makes the content views of new windows.
  using ContentFactory = std::function<ContentView*()>;

  explicit QtApplicationPort(ContentFactory makeContent);
  ~QtApplicationPort() override;

  // Where the menus' "Show Quorrel Window" and the windows' closing go.
  void setDelegate(QuorrelAppDelegate* delegate) { delegate_ = delegate; }

  ActivationPolicy activationPolicy() const override { return policy_; }
  // Nothing to do here: an accessory application simply has no window.
  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
  void installMainMenu() override;
  std::shared_ptr<AppWindow> makeMainWindow() override;
  void activateIgnoringOtherApps() override;

 private:
  QAction* addItem(QMenu* menu, const QString& title, const QKeySequence& keys,
                   std::function<void()> action);

  ContentFactory makeContent_;
  QuorrelAppDelegate* delegate_ = nullptr;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::vector<QMenu*> menus_;  // owned here, shown in every window's menu bar
  QPointer<MainWindow> window_;  // the newest main window
};

}  // namespace quorrel
