/*
 * Builds the notice for a page that did not open, with the address last, in its own paragraph.
 */
#include "ui/shelltexts.h"

std::string pageNotOpenedText(const std::string& address)
{
    return "Stranicu nije moguće otvoriti: na ovom računaru nijedan program ne otvara web stranice, ili program ne "
           "radi u grafičkom okruženju.\n\nKopirajte adresu i otvorite je u web pregledniku:\n\n"
        + address;
}
