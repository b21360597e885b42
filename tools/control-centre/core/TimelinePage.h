#pragma once

// The timeline as one self-contained HTML page: inline CSS and SVG, no
// script, and a content policy that lets the browser load nothing at all, so
// a page from a customer's machine can be opened without a second thought.
// Drawing is bounded by the page's width, not by the number of packets; every
// count on the page is exact.

#include "Timeline.h"

#include <string>

std::string RenderTimelinePage(const Timeline& timeline);
