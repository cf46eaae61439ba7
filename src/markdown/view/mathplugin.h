// Connects the TeX typesetter to the Markdown view's math plug-in point.
#pragma once

namespace Markdown {

// Installs the typesetter for every Markdown view of the run. The math font
// is looked up and loaded when the first formula is met, not here. UI thread.
void installMathTypesetter();

} // namespace Markdown
