// texrender: reads TeX formulas from standard input, one per line, and
// writes exactly one JSON line per input line, in order:
//   {"ok":true,"width":…,"height":…,"depth":…}   pixels at --size
//   {"ok":false,"error":"…"}
// Display style, each formula on its own. With --png DIR each formula that
// typesets is also written as DIR/N.png (N counts input lines from 1),
// black on transparent.
//   texrender [--size PX] [--png DIR] [--font FILE]
#include "markdown/math/tex/qt/qtmathtypesetter.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonArray>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: texrender [--size PX] [--png DIR] [--font FILE] < formulas\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    double size = 16;
    QString pngDir, fontPath;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--size") && i + 1 < args.size()) {
            bool ok = false;
            size = args[++i].toDouble(&ok);
            if (!ok || !(size > 0 && size < 1000))
                return usage();
        } else if (args[i] == QLatin1String("--png") && i + 1 < args.size()) {
            pngDir = args[++i];
        } else if (args[i] == QLatin1String("--font") && i + 1 < args.size()) {
            fontPath = args[++i];
        } else {
            return usage();
        }
    }
    if (!pngDir.isEmpty() && !QDir().mkpath(pngDir)) {
        std::fprintf(stderr, "texrender: cannot create %s\n", qPrintable(pngDir));
        return 1;
    }
    MathQt::QtMathTypesetter typesetter(fontPath);
    std::string line;
    int n = 0;
    while (std::getline(std::cin, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        QString error;
        const auto formula = typesetter.typeset(QString::fromUtf8(line.data(), qsizetype(line.size())), size,
                                                QColor(Qt::black), &error);
        QByteArray json;
        if (formula) {
            json = "{\"ok\":true,\"width\":" + QByteArray::number(formula->width(), 'g', 8) + ",\"height\":"
                   + QByteArray::number(formula->height(), 'g', 8) + ",\"depth\":"
                   + QByteArray::number(formula->depth(), 'g', 8) + "}";
            if (!pngDir.isEmpty()) {
                const int margin = 2;
                const int w = int(std::ceil(formula->width())) + 2 * margin;
                const int h = int(std::ceil(formula->height() + formula->depth())) + 2 * margin;
                QImage image(std::max(1, w), std::max(1, h), QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                {
                    QPainter p(&image);
                    formula->draw(&p, QPointF(margin, margin + formula->height()));
                }
                image.save(QDir(pngDir).filePath(QString::number(n) + QStringLiteral(".png")));
            }
        } else {
            // The error text as a JSON string (QJsonDocument escapes it).
            const QByteArray quoted = QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact);
            json = "{\"ok\":false,\"error\":" + quoted.mid(1, quoted.size() - 2) + "}";
        }
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return 0;
}
