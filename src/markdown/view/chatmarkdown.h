// The Markdown settings of the chat panel: the code frame around every code
// block (header with the language and a copy button), and the theme's
// colours where a fixed light colour would be unreadable in dark mode.
#pragma once

#include "markdown/view/markdownwidget.h"

// UI thread only: the configuration is kept until the theme or the
// language changes.
MarkdownConfig chatMarkdownConfig();
MarkdownGenerator chatMarkdownGenerator();
