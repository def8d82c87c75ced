/*
 * Builds the notices a card holder gets when a renewal is already running, was cut off before its
 * answer was taken in, or brought an answer that could not be kept whole. The functions keep no
 * state and touch no files: start time and paths go into the text as the caller passes them, so
 * the caller formats them for reading.
 */
#include "app/recovery/recoverytexts.h"

std::string renewalRunningElsewhereText()
{
    return "Obnova digitalnih potvrda ove kartice već je u toku u drugom prozoru programa. "
           "Sačekajte da se ona završi i za to vrijeme ne vadite karticu iz čitača.";
}

std::string interruptedCallText(const std::string& started)
{
    return "Prethodna obnova digitalnih potvrda ove kartice prekinuta je " + started
        + " dok je program slao zahtjev ovjeritelju ili čekao njegov odgovor. "
          "Moguće je da je ovjeritelj tada izdao nove digitalne potvrde, ali one nisu stigle do "
          "ovog računara i nisu upisane na karticu.\n\nPrije nove obnove obratite se podršci "
          "TRAVEN CA i navedite datum i vrijeme prekinute obnove.";
}

std::string lostAnswerText(const std::string& started, bool unsaved, const std::vector<std::string>& unreadable)
{
    // This opening ends in a colon, so the text reads whole when the caller passes at least one
    // cause: `unsaved` set or an entry in `unreadable`.
    std::string notice = "Pri obnovi digitalnih potvrda ove kartice započetoj " + started
        + " stigao je odgovor ovjeritelja, ali ga program nije mogao u cijelosti sačuvati:";
    if (unsaved)
        notice += "\n\n• Nove digitalne potvrde iz odgovora nije bilo moguće sačuvati na ovom računaru ni upisati "
                  "na karticu. Njihov tekst je u dnevniku rada (log/trace.log).";
    for (const std::string& keptAt : unreadable)
        notice += keptAt.empty()
            ? std::string("\n\n• Odgovor je sadržavao digitalnu potvrdu koja se nije mogla pročitati. Odgovor je "
                          "zapisan u dnevnik rada (log/trace.log).")
            : "\n\n• Odgovor je sadržavao digitalnu potvrdu koja se nije mogla pročitati. Odgovor je sačuvan za "
              "podršku u datoteci\n" + keptAt;
    return notice + "\n\nPrije nove obnove obratite se podršci TRAVEN CA, navedite datum i vrijeme te obnove i "
                    "pošaljite dnevnik rada" + (unreadable.empty() ? std::string() : " i sačuvani odgovor") + ".";
}
