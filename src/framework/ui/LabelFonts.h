#pragma once

// The window's labels are Korean. A desk whose fonts have no Hangul draws
// every one of them as empty boxes, and nothing on screen says why: one
// console line says it at start, with the package that mends it.
void sayWhenNoFontHasTheLabels();
