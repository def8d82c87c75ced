#include "service/servicetexts.h"

#include "res/strings.h"

std::string addressNotProtectedText(const std::string& shown)
{
    return "Adresa servera za obnovu digitalne potvrde " + quoted(shown)
        + " ne koristi zaštićenu vezu. Program šalje zahtjeve samo zaštićenom vezom, na adresu koja počinje sa "
          "„https://“. Obratite se administratoru.";
}

std::string addressWithoutServerNameText(const std::string& shown)
{
    return "Adresa servera za obnovu digitalne potvrde " + quoted(shown)
        + " ne sadrži ispravno ime servera. Obratite se administratoru.";
}
