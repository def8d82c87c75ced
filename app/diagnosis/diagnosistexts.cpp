/*
 * Maps a stage of the connection test to the words the report shows for it, as pointers to string
 * literals that the caller must not free.
 */
#include "app/diagnosis/diagnosistexts.h"

const char* stageText(ConnectionStage stage)
{
    switch (stage) {
    case ConnectionStage::Connected: return "veza uspostavljena";
    case ConnectionStage::Address: return "adresa servisa";
    case ConnectionStage::Credentials: return "podaci za zaštićenu vezu";
    case ConnectionStage::Port: return "ulaz";
    case ConnectionStage::Resolve: return "traženje imena servera";
    case ConnectionStage::Connect: return "TCP veza";
    case ConnectionStage::Proxy: return "proxy server";
    case ConnectionStage::ProxyAuthentication: return "prijava na proxy server";
    case ConnectionStage::Tls: return "zaštićena veza (TLS)";
    case ConnectionStage::Certificate: return "digitalna potvrda servera";
    case ConnectionStage::NoAnswer: return "odgovor servera";
    case ConnectionStage::Cancelled: return "prekinuto";
    }
    // Reached only by a value without a case of its own, so the caller still gets printable text.
    return "?";
}
