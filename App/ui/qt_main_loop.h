// The process's main loop when it has a window: the Qt event loop of the GUI
// thread, seen as a platform::MainLoop, so that the application's logic posts
// work, runs timers and pumps the same way with or without a window.
//
//   QApplication app(argc, argv);
//   quorrel::QtMainLoop loop;           // on the GUI thread
//   loop.postAfter(platform::seconds(1.0), [] { poll(); });
//   loop.run();                         // QApplication::exec()
#pragma once

#include <QObject>

#include "platform/task_queue.h"

namespace quorrel {

class QtMainLoop final : public platform::MainLoop {
 public:
  // Made on the GUI thread once the application object exists. It must
  // outlive everything that posts to it; work still queued when it goes is
  // dropped.
  QtMainLoop();

  void post(platform::Task task) override;
  platform::ScheduledHandle postAfter(platform::Duration delay, platform::Task task) override;
  platform::ScheduledHandle repeat(platform::Duration first, platform::Duration interval,
                                   platform::Task task) override;
  bool isCurrent() const override;
  // Runs Qt's events, posted work and timers for `duration` on the GUI
  // thread; user input (mouse, keys, closing a window) waits until the
  // outermost loop runs again.
  void pump(platform::Duration duration) override;
  void run() override;
  void quit() override;

 private:
  // Queued work and timers belong to it and go with it.
  QObject context_;
};

}  // namespace quorrel
