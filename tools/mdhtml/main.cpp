// mdhtml [--commonmark] [--math] [--tagfilter] < in.md > out.html
//
// Parses Markdown from standard input and writes the HTML of the element
// tree. By default the GitHub extensions are on; --commonmark turns them off,
// --math adds the math syntax, --tagfilter applies GitHub's raw-HTML filter.
#include "markdown/math/latexsyntax.h"
#include "markdown/parser/document.h"
#include "markdown/parser/htmlwriter.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    bool gfm = true;
    bool math = false;
    bool tagFilter = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--commonmark") == 0) {
            gfm = false;
        } else if (std::strcmp(argv[i], "--math") == 0) {
            math = true;
        } else if (std::strcmp(argv[i], "--tagfilter") == 0) {
            tagFilter = true;
        } else {
            std::fprintf(stderr, "usage: mdhtml [--commonmark] [--math] [--tagfilter] < in.md\n");
            return 2;
        }
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        std::fprintf(stderr, "mdhtml: cannot read standard input\n");
        return 1;
    }
    std::vector<std::shared_ptr<Markdown::InlineSyntax>> syntaxes;
    if (math)
        syntaxes.push_back(std::make_shared<Markdown::LatexSyntax>());
    const Markdown::Document document(std::move(syntaxes), gfm);
    // Each stage's input is dropped before the next one grows, so memory is
    // reused rather than taken anew.
    QString htmlText;
    {
        Markdown::Node::List nodes;
        {
            const QString text = QString::fromUtf8(in.readAll());
            nodes = document.parse(text);
        }
        htmlText = Markdown::HtmlWriter::toHtml(nodes, tagFilter);
    }
    const QByteArray html = htmlText.toUtf8();
    htmlText = QString();
    std::fwrite(html.constData(), 1, size_t(html.size()), stdout);
    return 0;
}
