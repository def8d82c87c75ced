/*
 * Defines the notice as one narrow string; the compiler joins the adjacent literals, each ending
 * in its own space.
 */
#include "config/settingstexts.h"

const char* const kPasswordNotStoredText =
    "Lozinku za proxy server nije bilo moguće sačuvati jer spremište lozinki nije dostupno. "
    "Program će je koristiti samo dok ga ne zatvorite: kada ga sljedeći put pokrenete, "
    "ponovo je upišite u postavkama. Ostale postavke su sačuvane.";
