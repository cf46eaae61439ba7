// From TextMate scope names to the highlight class names of the code theme
// ("comment", "string", "keyword", "number", "title", "type", "built_in",
// "literal", "variable", "tag", "attribute", …).
//
// One table of scope prefixes decides; the longest prefix that matches a
// scope (whole dot-separated parts) wins. Scopes matching no prefix have no
// class. In a scope path the outermost scope with a class gives the class of
// everything inside it, so an escape inside a string stays a string.
#pragma once

#include <QString>

namespace Highlight {

// Index of the class of one scope name, or -1.
int classIndexForScope(const QString &scope);
// Class name of an index ("" for -1).
QString className(int classIndex);
// Index of a class name, or -1 when the vocabulary has no such class.
int classIndexForName(const QString &name);

} // namespace Highlight
