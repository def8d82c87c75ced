#pragma once

// Registers the application's compiled-in resources (dialog templates, images, texts).
// The library is static, so this must run before the first resource is looked up; repeated
// calls are harmless.
void initResources();
