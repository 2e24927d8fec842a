// The few symbol images the window shows, drawn in a colour at a size.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace quorrel {

enum class Symbol {
  checkmarkCircleFill,          // a registered voice
  clockBadgeExclamationmark,    // a voice the system does not list yet
  checkmarkShieldFill,          // the monitor is active
  exclamationmarkTriangleFill,  // a permission is missing
  playFill,                     // play a preview
};

QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size);
QIcon symbolIcon(Symbol symbol, const QColor& color, int size);

}  // namespace quorrel
