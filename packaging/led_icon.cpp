// Saves the program's LED picture as a PNG of the given size: the installed
// icons are drawn by the same code as the tray icon.
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "led_picture.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE FILE.png\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    long size = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || size < 16 || size > 1024) {
        std::fprintf(stderr, "%s: the size must be a number from 16 to 1024, not '%s'\n", argv[0], argv[1]);
        return 2;
    }
    QImage image = lumivex::LedPicture(static_cast<int>(size));
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
