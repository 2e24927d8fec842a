/*
 * Work enters through post, which queues it as an event for the thread that owns context_, so a
 * call from another thread still runs its task there. postAfter goes through post and repeat goes
 * through postAfter, which means the timers too are created and fired on that thread. The caller
 * and the queued closures share each handle, and it is checked just before a task runs.
 */
#include "App/ui/qt_main_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <climits>
#include <cmath>

namespace quorrel {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded up, within a Qt timer's range.
int milliseconds(platform::Duration d) {
  // Rounding up keeps a short wait from becoming none: 0.0004 s is 0.4 ms and gives 1, not 0.
  const double ms = std::ceil(d.count() * 1000.0);
  if (!(ms > 0)) return 0;  // also not-a-number
  return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
}

int millisecondsUntil(Clock::time_point deadline) {
  return milliseconds(std::chrono::duration_cast<platform::Duration>(deadline - Clock::now()));
}

Clock::time_point after(platform::Duration d) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(platform::boundedSeconds(d.count()));
}

}  // namespace

QtMainLoop::QtMainLoop() = default;

void QtMainLoop::post(platform::Task task) {
  QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

platform::ScheduledHandle QtMainLoop::postAfter(platform::Duration delay, platform::Task task) {
  auto handle = std::make_shared<platform::Scheduled>();
  // The deadline is fixed at the call, so time spent in the queue counts towards the delay: 1 s,
  // picked up after 0.3 s, leaves a timer of about 700 ms, and a passed deadline leaves 0.
  post([this, deadline = after(delay), handle, task = std::move(task)] {
    QTimer::singleShot(millisecondsUntil(deadline), Qt::PreciseTimer, &context_, [handle, task] {
      if (!handle->cancelled()) task();
    });
  });
  return handle;
}

platform::ScheduledHandle QtMainLoop::repeat(platform::Duration first,
                                             platform::Duration interval, platform::Task task) {
  auto handle = std::make_shared<platform::Scheduled>();
  const int intervalMs = milliseconds(interval);
  postAfter(first, [this, handle, intervalMs, task = std::move(task)] {
    if (handle->cancelled()) return;
    auto* timer = new QTimer(&context_);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, handle, task] {
      // A cancelled timer lives until its next tick. It is running this very slot, hence
      // deleteLater rather than delete.
      if (handle->cancelled()) {
        timer->deleteLater();
        return;
      }
      task();
    });
    // Started before the first run, so the time the task takes does not push back the ticks.
    timer->start(intervalMs);
    task();
  });
  return handle;
}

bool QtMainLoop::isCurrent() const { return QThread::currentThread() == context_.thread(); }

void QtMainLoop::pump(platform::Duration duration) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds(duration), Qt::PreciseTimer, &loop,
                     &QEventLoop::quit);
  // Clicks, keys and window closings wait for the outer loop: the code that
  // waits here may belong to a view they would take away.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void QtMainLoop::run() { QCoreApplication::exec(); }

void QtMainLoop::quit() {
  // Queued behind earlier posts; called directly with no event loop running, quit would have no
  // effect.
  post([] { QCoreApplication::quit(); });
}

}  // namespace quorrel
