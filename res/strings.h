#pragma once

#include <string>

// The entries of the application's string table. The numbers are the table's own and never
// change; code names an entry only through these.
enum class StringId : unsigned {
    Error = 1,                 // caption of error boxes
    NoCertificateOnCard = 2,   // no certificate can be read from the card
    SecurityDllNotLoaded = 3,  // kept in the table, shown by nothing
    CardNotInReader = 20,      // caption for NoCertificateOnCard
    SupportPhone = 21,         // kept in the table, shown by nothing
    HttpServiceAddress = 22,   // the service over plain http
    RenewalNotice = 23,        // confirmed before a renewal starts
    Notice = 24,               // caption of notices
    ServerError = 25,          // CServerErrorDlg's message
    OrderNotFound = 26,        // renewal status -5
    RequestRefused = 27,       // renewal status -3
    RenewalSucceeded = 28,     // kept in the table, shown by nothing
    RenewalEnd = 29,           // CRenewalEndDlg's body
    RenewalCheckPage = 30,     // the support page CRenewalEndDlg opens
    ProxyDataMissing = 31,     // the settings dialog's check
    HttpsServiceAddress = 34,  // default of the "HTTPSServer" setting
};

// The application's string table: the UTF-8 text of entry `id`, or "" for an id that does
// not exist.
std::string loadString(StringId id);

// `text` between the Bosnian quotation marks „ and “, as the holder's texts quote names.
std::string quoted(const std::string& text);
