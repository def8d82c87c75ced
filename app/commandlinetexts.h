#pragma once

// What the command line tells the holder (`kestrova --help` and its refusals).

// One line each, for the list of the options.
inline constexpr const char* kCheckExpirySummary =
    "podsjeća na obnovu kada zapisane digitalne potvrde uskoro ističu "
    "(izlazni kod: 0 ništa, 1 uskoro ističu, 2 istekle, 3 ništa zapisano)";
inline constexpr const char* kDiagnoseSummary =
    "ispisuje izvještaj za podršku: verzija, PKCS#11 modul, kartica, digitalne potvrde, postavke, "
    "podaci za vezu i veza sa servisom (izlazni kod: 0 sve ispravno, 10 do 15 prva neispravna provjera)";
inline constexpr const char* kHelpSummary = "ispisuje ovaj pregled (isto: -h)";
inline constexpr const char* kVersionSummary = "ispisuje verziju programa";

// The usage: above the list of the options, and below it.
inline constexpr const char* kUsageHeading =
    "Upotreba: kestrova [OPCIJA]\n"
    "Obnavlja dvije lične digitalne potvrde na pametnoj kartici ili USB ključu TRAVEN CA.\n"
    "Bez opcije otvara prozor programa.\n\nOpcije:\n";
inline constexpr const char* kUsageEnd = "\nViše u priručniku: man kestrova\n";

// printf formats: an option given arguments (the option, the first argument), an unknown
// option and an argument that is no option (what was given).
inline constexpr const char* kOptionWithArgumentsFormat = "kestrova: %s ne prima argumente (višak: %s)\n";
inline constexpr const char* kUnknownOptionFormat = "kestrova: nepoznata opcija „%s“\n\n";
inline constexpr const char* kUnexpectedArgumentFormat = "kestrova: program ne prima argument „%s“\n\n";

// No display is named, or the named one cannot be opened.
inline constexpr const char* kNoDisplayText =
    "kestrova: nema ekrana na kojem bi se prikazao prozor programa (nije postavljena ni "
    "varijabla DISPLAY ni WAYLAND_DISPLAY). Pokrenite program u grafičkom okruženju.\n";
inline constexpr const char* kDisplayNotOpenedText =
    "kestrova: ekran nije moguće otvoriti, pa se prozor programa ne može prikazati. Provjerite "
    "varijable DISPLAY i WAYLAND_DISPLAY.\n";
