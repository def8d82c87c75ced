/*
 * Turns the outcome of a connection attempt into wording: full Bosnian messages for the holder and
 * short English stage names. connectionResultText holds the basic verdicts, chosen by the stage
 * reached; serviceUnreachableText sets such a verdict between a fixed opening and advice, and
 * failedCallText replaces only the one for Connected. No state is kept, so a change to one verdict
 * shows up in all three messages.
 */
#include "ui/connectiontexts.h"

#include "res/strings.h"

// The stage picks the sentence; for Port, Resolve and Connect, atProxy then decides whether the
// proxy or the certificate service's server is named. Connect with atProxy set and port 8080 gives
// the proxy wording with "(ulaz 8080)" and the hint to check the name and port.
std::string connectionResultText(const ConnectionTestResult& r)
{
    const std::string host = quoted(r.host);
    const std::string port = std::to_string(r.port);
    switch (r.stage) {
    case ConnectionStage::Connected:
        return "Veza sa serverom za obnovu digitalne potvrde je uspješno uspostavljena.";
    case ConnectionStage::Address:
        // Passed on unchanged, so whoever fills refusal must supply a complete sentence fit for
        // the holder.
        return r.refusal;
    case ConnectionStage::Credentials:
        return "Vezu nije moguće uspostaviti: podaci za zaštićenu vezu sa serverom (ključ programa, njegova "
               "lozinka ili potvrde ovjeritelja) nisu ispravno podešeni. Obratite se administratoru.";
    case ConnectionStage::Port:
        return r.atProxy ? "Ulaz " + port + " proxy servera " + host
                               + " nije ispravan: ulaz mora biti broj od 1 do 65535. Ispravite polje „Ulaz“."
                         : "Adresa servera za obnovu digitalne potvrde navodi ulaz " + port
                               + ", a ulaz mora biti broj od 1 do 65535. Obratite se administratoru.";
    case ConnectionStage::Resolve:
        // With an empty proxy host there is no name to report as not found, so the holder is asked
        // to enter one.
        return r.atProxy ? (r.host.empty() ? std::string("Upišite ime proxy servera.")
                                           : "Proxy server " + host + " nije pronađen. Provjerite ime servera.")
                         : "Server " + host + " nije pronađen. Provjerite vezu s internetom.";
    case ConnectionStage::Connect:
        return (r.atProxy ? "Proxy server " + host + " (ulaz " + port + ") je odbio vezu ili nije odgovorio na "
                            "vrijeme. Provjerite ime servera i ulaz."
                          : "Server " + host + " (ulaz " + port + ") je odbio vezu ili nije odgovorio na vrijeme.");
    case ConnectionStage::Proxy:
        return "Proxy server " + host + " je odbio vezu prema serveru za obnovu digitalne potvrde.";
    case ConnectionStage::ProxyAuthentication:
        return "Proxy server " + host + " traži prijavu: korisničko ime i lozinka nisu prihvaćeni.";
    case ConnectionStage::Tls:
        return "Zaštićenu vezu sa serverom " + host + " nije bilo moguće uspostaviti.";
    case ConnectionStage::Certificate:
        return "Digitalna potvrda servera " + host + " nije pouzdana ili ne glasi na taj server. Veza nije "
               "uspostavljena jer ne bi bila sigurna.";
    case ConnectionStage::NoAnswer:
        return "Veza sa serverom " + host + " je uspostavljena, ali server nije odgovorio.";
    // A cancelled attempt has no verdict: the caller gets an empty string.
    case ConnectionStage::Cancelled:
        break;
    }
    return {};
}

std::string serviceUnreachableText(const ConnectionTestResult& r)
{
    // Stays empty where the verdict already says whom to turn to; the closing paragraph is then
    // left out.
    std::string advice;
    switch (r.stage) {
    case ConnectionStage::Address:
    case ConnectionStage::Credentials:
        break; // the verdict names the administrator
    case ConnectionStage::Certificate:
        advice = "Obratite se administratoru.";
        break;
    default:
        // A failure at the proxy points to its settings. Without a proxy, Resolve suggests that
        // one may be needed, while Port gets no advice because its verdict already names the
        // administrator.
        if (r.atProxy)
            advice = "Provjerite podatke o proxy serveru u prozoru „Postavke“ i isprobajte ih dugmetom „Provjeri vezu“. "
                     "Ako ne znate ispravne podatke, obratite se administratoru.";
        else if (r.stage != ConnectionStage::Port)
            advice = "Ako ovaj računar izlazi na internet preko proxy servera, provjerite njegove podatke u "
                     "prozoru „Postavke“ i isprobajte vezu dugmetom „Provjeri vezu“. Ako veza ni tada ne uspije, obratite "
                     "se administratoru.";
        break;
    }
    // The blank line before the advice is added together with it, so a message without advice does
    // not end in empty lines.
    return "Obnova digitalne potvrde nije započeta jer veza sa serverom za obnovu nije uspjela. Ništa nije "
           "potpisano i kartica je ostala kakva je bila.\n\n"
        + connectionResultText(r) + (advice.empty() ? std::string() : "\n\n" + advice);
}

std::string failedCallText(const ConnectionTestResult& r)
{
    // The call failed although the connection stood, so the usual success sentence would mislead
    // here.
    if (r.stage == ConnectionStage::Connected)
        return "Veza sa serverom " + quoted(r.host) + " je uspostavljena, ali je server odgovorio porukom o grešci.";
    return connectionResultText(r);
}

// Returns string literals, which the caller may keep and must not free.
const char* connectionStageName(ConnectionStage stage)
{
    switch (stage) {
    case ConnectionStage::Connected: return "connected";
    case ConnectionStage::Address: return "service address";
    case ConnectionStage::Credentials: return "client credentials";
    case ConnectionStage::Port: return "port";
    case ConnectionStage::Resolve: return "name lookup";
    case ConnectionStage::Connect: return "TCP connection";
    case ConnectionStage::Proxy: return "proxy";
    case ConnectionStage::ProxyAuthentication: return "proxy authentication";
    case ConnectionStage::Tls: return "TLS handshake";
    case ConnectionStage::Certificate: return "server certificate";
    case ConnectionStage::NoAnswer: return "no answer";
    case ConnectionStage::Cancelled: return "cancelled";
    }
    // Reached only by a value that matches no case; leaving out a default lets compilers warn
    // about an unhandled enumerator.
    return "?";
}
