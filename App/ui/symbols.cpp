#include "App/ui/symbols.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace quorrel {
namespace {

// A check mark in a `s` × `s` square.
QPainterPath checkMark(qreal s) {
  QPainterPath path;
  path.moveTo(0.28 * s, 0.52 * s);
  path.lineTo(0.44 * s, 0.68 * s);
  path.lineTo(0.72 * s, 0.36 * s);
  return path;
}

void drawSymbol(QPainter& p, Symbol symbol, const QColor& color, qreal s) {
  const QPen white(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (symbol) {
    case Symbol::checkmarkCircleFill:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QRectF(0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s));
      p.setPen(white);
      p.setBrush(Qt::NoBrush);
      p.drawPath(checkMark(s));
      break;
    case Symbol::clockBadgeExclamationmark: {
      p.setPen(QPen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(0.07 * s, 0.12 * s, 0.7 * s, 0.7 * s));
      p.drawLine(QPointF(0.42 * s, 0.47 * s), QPointF(0.42 * s, 0.27 * s));
      p.drawLine(QPointF(0.42 * s, 0.47 * s), QPointF(0.56 * s, 0.56 * s));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QRectF(0.56 * s, 0.56 * s, 0.42 * s, 0.42 * s));
      p.setPen(QPen(Qt::white, s * 0.07, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0.77 * s, 0.64 * s), QPointF(0.77 * s, 0.8 * s));
      p.drawPoint(QPointF(0.77 * s, 0.9 * s));
      break;
    }
    case Symbol::checkmarkShieldFill: {
      QPainterPath shield;
      shield.moveTo(0.5 * s, 0.04 * s);
      shield.lineTo(0.88 * s, 0.18 * s);
      shield.cubicTo(0.88 * s, 0.62 * s, 0.72 * s, 0.84 * s, 0.5 * s, 0.96 * s);
      shield.cubicTo(0.28 * s, 0.84 * s, 0.12 * s, 0.62 * s, 0.12 * s, 0.18 * s);
      shield.closeSubpath();
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawPath(shield);
      p.setPen(white);
      p.setBrush(Qt::NoBrush);
      p.drawPath(checkMark(s));
      break;
    }
    case Symbol::exclamationmarkTriangleFill: {
      QPainterPath triangle;
      triangle.moveTo(0.5 * s, 0.06 * s);
      triangle.lineTo(0.97 * s, 0.9 * s);
      triangle.lineTo(0.03 * s, 0.9 * s);
      triangle.closeSubpath();
      p.setPen(QPen(color, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(color);
      p.drawPath(triangle);
      p.setPen(QPen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0.5 * s, 0.36 * s), QPointF(0.5 * s, 0.6 * s));
      p.drawPoint(QPointF(0.5 * s, 0.76 * s));
      break;
    }
    case Symbol::playFill: {
      QPainterPath play;
      play.moveTo(0.22 * s, 0.12 * s);
      play.lineTo(0.86 * s, 0.5 * s);
      play.lineTo(0.22 * s, 0.88 * s);
      play.closeSubpath();
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawPath(play);
      break;
    }
  }
}

}  // namespace

QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size) {
  const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  drawSymbol(p, symbol, color, size);
  return pixmap;
}

QIcon symbolIcon(Symbol symbol, const QColor& color, int size) {
  return QIcon(symbolPixmap(symbol, color, size));
}

}  // namespace quorrel
