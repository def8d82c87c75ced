/*
 * Reduces the service's reply properties to the status, message and still base64-encoded
 * certificates that the renewal run acts on.
 */
#include "app/renewal/renewalanswer.h"

#include "diag/trace.h"
#include "service/serviceclient.h"

#include <cctype>
#include <climits>

int parseStatus(const std::string& text)
{
    std::size_t i = 0;
    // The cast is needed because isspace is undefined for negative values, which non-ASCII bytes
    // give where char is signed.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at each digit keeps the next multiplication within long long; one past INT_MAX
        // lets -2147483648 parse exactly.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

RenewalAnswer readRenewalAnswer(const PropertyValues& properties)
{
    // Without a status property the default -1 stays, so the run ends as failed and writes nothing
    // to the card.
    RenewalAnswer answer;
    for (const auto& [name, value] : properties) {
        traceLog("Response property: %s = %s", traceValue(name).c_str(), traceValue(value).c_str());
        if (name == "status")
            answer.status = parseStatus(value);
        else if (name == "message")
            answer.message = value;
        else if (name == "dsig")
            answer.dsig = value;
        else if (name == "nrep")
            answer.nrep = value;
    }
    return answer;
}
