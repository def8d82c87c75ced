/*
 * Hands out the process's one CardData, built on the first call.
 */
#include "app/carddata.h"

CardData& cardData()
{
    static CardData data;
    return data;
}
