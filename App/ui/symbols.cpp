/*
 * Paints symbols from vector shapes whose coordinates are fractions of the side length, so one
 * description serves every size. symbolIcon wraps symbolPixmap, which prepares a transparent
 * canvas and passes its painter to drawSymbol. The shape in the caller's colour goes down first,
 * then any white mark over it. The painting helpers leave their pen or brush set, so each step
 * sets the ones it depends on.
 */
#include "App/ui/symbols.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <initializer_list>

namespace quorrel {
namespace {

// A closed path through `points`, given as fractions of the size `s`.
QPainterPath polygon(qreal s, std::initializer_list<QPointF> points) {
  QPolygonF polygon;
  for (const QPointF& point : points) polygon << point * s;
  QPainterPath path;
  path.addPolygon(polygon);
  // Joins the last point to the first, so a stroked outline has a proper corner there too.
  path.closeSubpath();
  return path;
}

// With no pen the shape ends exactly at its path; a stroke would widen it by half the pen's width.
void fill(QPainter& p, const QPainterPath& path, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(path);
}

// A white check mark over the middle of the symbol.
void checkMark(QPainter& p, qreal s) {
  p.setPen(QPen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(0.28, 0.52) * s, QPointF(0.44, 0.68) * s,
                            QPointF(0.72, 0.36) * s}));
}

// A white exclamation mark: a bar from `top` to `bottom` and a dot at `dot`.
void exclamationMark(QPainter& p, qreal s, qreal x, qreal top, qreal bottom, qreal dot,
                     qreal width) {
  p.setPen(QPen(Qt::white, s * width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(x, top) * s, QPointF(x, bottom) * s);
  // A point drawn with a round cap is a disc as wide as the pen: 10 across for a size of 100 and a
  // width of 0.1.
  p.drawPoint(QPointF(x, dot) * s);
}

void drawSymbol(QPainter& p, Symbol symbol, const QColor& color, qreal s) {
  switch (symbol) {
    case Symbol::checkmarkCircleFill: {
      QPainterPath circle;
      circle.addEllipse(QRectF(0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s));
      fill(p, circle, color);
      checkMark(p, s);
      break;
    }
    case Symbol::clockBadgeExclamationmark: {
      p.setPen(QPen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(0.07 * s, 0.12 * s, 0.7 * s, 0.7 * s));
      // The hands meet at the ring's centre, (0.42, 0.47): 0.07 and 0.12 plus half of 0.7.
      p.drawPolyline(QPolygonF({QPointF(0.42, 0.27) * s, QPointF(0.42, 0.47) * s,
                                QPointF(0.56, 0.56) * s}));
      QPainterPath badge;
      badge.addEllipse(QRectF(0.56 * s, 0.56 * s, 0.42 * s, 0.42 * s));
      fill(p, badge, color);
      // 0.77 is the badge's centre, 0.56 plus half of 0.42; move the two together.
      exclamationMark(p, s, 0.77, 0.64, 0.8, 0.9, 0.07);
      break;
    }
    case Symbol::checkmarkShieldFill: {
      QPainterPath shield;
      shield.moveTo(0.5 * s, 0.04 * s);
      shield.lineTo(0.88 * s, 0.18 * s);
      shield.cubicTo(0.88 * s, 0.62 * s, 0.72 * s, 0.84 * s, 0.5 * s, 0.96 * s);
      // Mirrors the right side about x = 0.5 (0.88 and 0.12, 0.72 and 0.28), so a change to one
      // curve needs the same in the other.
      shield.cubicTo(0.28 * s, 0.84 * s, 0.12 * s, 0.62 * s, 0.12 * s, 0.18 * s);
      shield.closeSubpath();
      fill(p, shield, color);
      checkMark(p, s);
      break;
    }
    case Symbol::exclamationmarkTriangleFill:
      // The stroke rounds the corners and adds 0.03 on each side, which takes the base from
      // 0.03–0.97 out to exactly 0–1.
      p.setPen(QPen(color, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(color);
      p.drawPath(polygon(s, {{0.5, 0.06}, {0.97, 0.9}, {0.03, 0.9}}));
      exclamationMark(p, s, 0.5, 0.36, 0.6, 0.76, 0.1);
      break;
    case Symbol::playFill:
      fill(p, polygon(s, {{0.22, 0.12}, {0.86, 0.5}, {0.22, 0.88}}), color);
      break;
  }
}

}  // namespace

QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size) {
  const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  // Allocated in device pixels but drawn in logical ones: size 16 at ratio 1.5 gives 24 pixels,
  // while the painter still works from 0 to 16. The ratio must be set before the painter opens.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap's contents are undefined until filled.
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
