// tmtokens LANGUAGE < file
//
// Tokenizes standard input (UTF-8) with the grammar of LANGUAGE (a name or
// alias) and prints, for every input line, one JSON array of tokens
// [startIndex, endIndex, "scope", …] with UTF-16 indexes and scopes outermost
// first. Lines are split on "\n" only; a final "\n" starts no further line.
// The rule stack is carried from line to line. An unknown language is an
// error (exit code 2).
#include "markdown/highlight/grammarregistry.h"
#include "markdown/highlight/tokenjson.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tmtokens LANGUAGE < file\n");
        return 2;
    }
    Highlight::GrammarRegistry registry;
    const QString language = QString::fromLocal8Bit(argv[1]);
    Highlight::Grammar *grammar = registry.grammarForLanguage(language);
    if (!grammar) {
        std::fprintf(stderr, "tmtokens: unknown language \"%s\"\n", argv[1]);
        return 2;
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return 1;
    const QString text = QString::fromUtf8(in.readAll());
    QStringList lines = text.split(u'\n');
    if (text.endsWith(u'\n'))
        lines.removeLast();
    if (text.isEmpty())
        lines.clear();

    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return 1;
    Highlight::StatePtr state;
    QByteArray buffer;
    for (const QString &line : std::as_const(lines)) {
        const Highlight::LineTokens r = grammar->tokenizeLine(line, state);
        state = r.state;
        buffer += Highlight::tokensToJson(r.tokens);
        buffer += '\n';
        if (buffer.size() > 1 << 16) {
            out.write(buffer);
            buffer.clear();
        }
    }
    out.write(buffer);
    return 0;
}
