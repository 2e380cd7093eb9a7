// The controller record: its empty state and its serial number.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lumisim_host.h"
#include "lumivex_ctrl.h"

namespace {

using namespace lumivex;
using qn::QN_ERR_STRING;
using qn::QN_OK;

TEST(LumivexRecord, ClearGivesTheEmptyStateOverAnyOldContent)
{
    auto L = std::make_unique<TLumivex>();
    // Every byte starts as 0xA5, so any field that ClearLumivex leaves unset shows up as a
    // non-default value below.
    std::memset(static_cast<void*>(L.get()), 0xA5, sizeof(TLumivex));
    ClearLumivex(L.get());

    EXPECT_EQ(L->Engine, nullptr);
    EXPECT_EQ(L->Modulet, nullptr);
    EXPECT_EQ(L->ComPort, -1);
    EXPECT_EQ(L->CommHandle, nullptr);
    EXPECT_FALSE(L->Connected);
    EXPECT_EQ(L->ChannelCount, 4u);
    EXPECT_EQ(L->AuxCount, 4u);
    EXPECT_FALSE(L->DoCycle);
    EXPECT_EQ(L->CycleTime, 0u);
    EXPECT_EQ(L->SerialNumber, 0u);
    EXPECT_STREQ(L->SerialText, "0x0000");
    EXPECT_EQ(L->ControllerRecord, nullptr);
    EXPECT_EQ(L->OnUSBLog, nullptr);
    EXPECT_EQ(L->OnCommFail, nullptr);
    EXPECT_EQ(L->FlushDepth, 0);
    // The record holds four auxiliary outputs and four LED channels; each entry keeps its own
    // index and points back to the record that owns it.
    for (int16_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const TAux& a = L->Aux[i];
        EXPECT_EQ(a.Index, i);
        EXPECT_FALSE(a.Present);
        EXPECT_EQ(a.Owner, L.get());
        const TLED& c = L->LEDs[i];
        EXPECT_EQ(c.Index, i);
        EXPECT_FALSE(c.Present);
        EXPECT_EQ(c.Owner, L.get());
        EXPECT_EQ(c.USBBits, 0);
        EXPECT_EQ(c.USBPercent, 0.0);
        EXPECT_EQ(c.Wavelength, 0u);
        EXPECT_EQ(c.LEDOn, 0);
        EXPECT_EQ(c.Ready, 0);
        EXPECT_EQ(c.HighGainAllowed, 0);
        EXPECT_EQ(c.GainFlag, 0);
        EXPECT_EQ(c.Window, nullptr);
        // A cleared filter is centred on 500 with bandwidth 10, is marked neither stored in the
        // head nor valid, and has both its short and long settings open.
        EXPECT_EQ(c.Filter.Centre, 500u);
        EXPECT_EQ(c.Filter.Bandwidth, 10);
        EXPECT_FALSE(c.Filter.StoredInHead);
        EXPECT_FALSE(c.Filter.Valid);
        EXPECT_TRUE(c.Filter.ShortOpen);
        EXPECT_TRUE(c.Filter.LongOpen);
        for (int16_t j = 0; j < 2; ++j) {
            // Both timers of an auxiliary output and of an LED clear alike, numbered 0 and 1; only
            // IsLED tells the two kinds apart.
            for (const TLxTmr* t : {&a.Timers[j], &c.Timers[j]}) {
                EXPECT_EQ(t->Owner, L.get());
                EXPECT_EQ(t->Number, j);
                EXPECT_EQ(t->Enabled, 0);
                EXPECT_EQ(t->OnTime, 0);
                EXPECT_EQ(t->OffTime, 0);
            }
            EXPECT_FALSE(a.Timers[j].IsLED);
            EXPECT_TRUE(c.Timers[j].IsLED);
        }
    }
}

TEST(LumivexRecord, LoadSerialNumber)
{
    qn::p_qn e = nullptr;
    ASSERT_EQ(lib_init(&e), QN_OK);
    // Thirty-one characters: "0x", thirteen zeros and sixteen hex digits; one more character makes
    // the text too long.
    const std::string fits = "0x" + std::string(13, '0') + "123456789ABCDEF0";
    const std::string too_long = fits + "1";
    ASSERT_EQ(fits.size(), 31u);
    struct Case {
        const char* serial;  // nullptr: no text
        int64_t result;
        const char* text;
        uint64_t number;
        uint32_t serial_number;
    };
    // A sentinel that shows whether LoadSerialNumber wrote the number at all; on the rejected text
    // it must stay as it was.
    constexpr uint64_t kUnchanged = 0xDEADBEEFCAFEull;
    // Digits after the first two characters are read as hex: "12345" gives 0x345, and the 64-bit
    // number 0x123456789ABCDEF0 keeps only its low 32 bits, 0x9ABCDEF0, in SerialNumber. With no
    // text, the empty state "0x0000" and 0 are set.
    const Case cases[] = {
        {"0x1F", QN_OK, "0x1F", 31, 31},
        {"12345", QN_OK, "12345", 0x345, 0x345},
        {fits.c_str(), QN_OK, fits.c_str(), 0x123456789ABCDEF0ull, 0x9ABCDEF0u},
        {too_long.c_str(), QN_ERR_STRING, "old text", kUnchanged, 0xCAFE},
        {nullptr, QN_OK, "0x0000", 0, 0},
        // Texts without digits after their first two characters: a one-digit
        // USB serial, and none at all.
        {"7", QN_OK, "7", 0, 0},
        {"", QN_OK, "", 0, 0},
        {"0x", QN_OK, "0x", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "(nil)");
        TLumivex L;
        ClearLumivex(&L);
        // Stale digits behind the terminator must not be converted.
        std::memset(L.SerialText, 'F', sizeof L.SerialText - 1);
        std::strcpy(L.SerialText, "old text");
        // Preset so that the rejected case can show SerialNumber kept its old value.
        L.SerialNumber = 0xCAFE;
        uint64_t number = kUnchanged;
        // An exact-size heap copy, so that reading past its end is caught.
        std::unique_ptr<char[]> text;
        if (c.serial) {
            text = std::make_unique<char[]>(std::strlen(c.serial) + 1);
            std::strcpy(text.get(), c.serial);
        }
        EXPECT_EQ(LoadSerialNumber(e, &L, text.get(), &number), c.result);
        EXPECT_STREQ(L.SerialText, c.text);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(L.SerialNumber, c.serial_number);
    }
    // Even the rejected text pushes no report onto the engine; the error comes back only as the
    // return code.
    EXPECT_TRUE(lumisim::take_errors(e).empty());
}

}  // namespace
