#pragma once

// What the holder is told of the settings outside the settings dialog.

// Shown when a changed proxy password could not be put into the secret store.
extern const char* const kPasswordNotStoredText;
