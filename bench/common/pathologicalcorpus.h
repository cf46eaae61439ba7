// Inputs that make naive Markdown parsers and views slow (quadratic
// delimiter searches, deep nesting, one enormous block), shared by the
// parser's throughput benchmark and the chat panel's responsiveness one.
#pragma once

#include <QByteArray>
#include <QList>

#include <utility>

// Builds the whole list afresh on each call as pairs of a label and the Markdown bytes. Both
// benchmarks take the entries in this order.
inline QList<std::pair<QByteArray, QByteArray>> pathologicalCorpus()
{
    // This is the repeat count for most patterns. Entries with longer units divide it (n / 2, n /
    // 4, n / 10) so their sizes stay comparable.
    const int n = 100000;
    QList<std::pair<QByteArray, QByteArray>> corpus;
    corpus.append({"nested brackets", QByteArray(n, '[') + "a" + QByteArray(n, ']')});
    corpus.append({"nested link openers", QByteArray("[").repeated(n) + "a" + QByteArray("](b)").repeated(n)});
    corpus.append({"emphasis openers", QByteArray("*a _b ").repeated(n)});
    // Writes 50,000 openers "*a ", then "b", then 50,000 closers " a*", so the match for each
    // opener sits at the far end.
    corpus.append({"nested emphasis", QByteArray("*a ").repeated(n / 2) + "b" + QByteArray(" a*").repeated(n / 2)});
    corpus.append({"nested block quotes", QByteArray(n, '>') + " a\n"});
    corpus.append({"nested quotes with spaces", QByteArray("> ").repeated(3000) + "x"});
    QByteArray lists;
    for (int i = 0; i < 2000; ++i)
        lists += QByteArray(i * 2, ' ') + "- a\n";
    corpus.append({"nested lists", lists});
    QByteArray backticks;
    for (int i = 1; i < 400; ++i)
        backticks += QByteArray(i, '`') + "a";
    corpus.append({"backtick runs", backticks + QByteArray("`a``b").repeated(n / 4)});
    corpus.append({"unclosed math", QByteArray("\\[ $$ \\( $").repeated(n / 4)});
    corpus.append({"dollars", QByteArray(20000, '$')});
    corpus.append({"unclosed html", QByteArray("x <!-- <a b=' <? <![CDATA[ ").repeated(n / 10)});
    corpus.append({"table columns", "| " + QByteArray("a | ").repeated(1000) + "\n|" + QByteArray("-|").repeated(1000)
                                        + "\n" + QByteArray("| b ").repeated(1000).append('\n').repeated(200)});
    corpus.append({"wide table", "|" + QByteArray("a|").repeated(60) + "\n|" + QByteArray("-|").repeated(60) + "\n"
                                     + ("|" + QByteArray("b|").repeated(60) + "\n").repeated(300)});
    // 200 columns of words and numbers: short (a screen of rows) and long.
    QByteArray head = "|";
    QByteArray rule = "|";
    QByteArray row = "|";
    for (int c = 0; c < 200; ++c) {
        head += " column " + QByteArray::number(c) + " |";
        // Columns 2, 5, 8 and so on get a right-aligned rule.
        rule += c % 3 == 2 ? "--:|" : "---|";
        // Columns 1, 6, 11 and so on get formatted text, and the others a number. For example,
        // column 3 gives 3 · 7919 % 100000 = 23757.
        row += c % 5 == 1 ? QByteArray(" some **words** in `a` cell |") : " " + QByteArray::number(c * 7919 % 100000) + " |";
    }
    // Shares head and rule with the next entry. This one has 20 rows and that one has 300.
    corpus.append({"200-column table", head + "\n" + rule + "\n" + (row + "\n").repeated(20)});
    corpus.append({"200-column long table", head + "\n" + rule + "\n" + (row + "\n").repeated(300)});
    return corpus;
}
