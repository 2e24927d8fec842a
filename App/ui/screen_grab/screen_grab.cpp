// Saves the screen of the X server in $DISPLAY as a PNG file:
//
//   quorrel-screen-grab OUT.png
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorrel-screen-grab OUT.png\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr || !screen->grabWindow(0).save(out, "PNG")) {
    std::fprintf(stderr, "quorrel-screen-grab: cannot save the screen to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
