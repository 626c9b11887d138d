/*
 * Checks how the account service's JSON answers become records and how the records are written
 * back. Each decoder yields either a record whose fields may be empty or one fixed error text. The
 * tests go from empty and full records to unknown keys, malformed input and exact key matching.
 * The last one starts from an HTTP response instead of a string, where the body itself may be an
 * error.
 */
#include "auth/records.hpp"

#include <gtest/gtest.h>

using namespace corvane_core::auth;

TEST(AccountRecords, EmptyObjectsReadEmptyAndWriteEveryKeyAsNull) {
    EXPECT_EQ(to_json(decode_auth_response("{}").value()),
              R"({"access_token":null,"refresh_token":null,"error":null,"requires_2fa":null,)"
              R"("attempts_remaining":null,"backup_attempts_remaining":null})");
    // The spaces around the braces are deliberate: whitespace outside the object is accepted,
    // unlike the trailing text among the faults below.
    EXPECT_EQ(
        to_json(decode_account_info(" {} ").value()),
        R"({"email":null,"first_name":null,"last_name":null,"firstname":null,"lastname":null,)"
        R"("email_verified":null,"confirmed":null,"registered_on":null,"is_2fa_enabled":null,"alert_email":null})");
    EXPECT_EQ(to_json(decode_enable_2fa_response("{}").value()), R"({"qrCode":null,"secret":null,"error":null})");
    EXPECT_EQ(to_json(decode_verify_2fa_response("{}").value()),
              R"({"message":null,"backup_codes":null,"error":null})");
    EXPECT_EQ(to_json(decode_api_message("\r\n\t{}\n").value()), R"({"message":null,"error":null})");
}

// Comparing with the input text works only because the input is compact, names every key and
// follows declaration order. The numbers include 2147483647, the largest 32-bit value. Note that
// "confirmed" is a number while "email_verified" is a boolean.
TEST(AccountRecords, FilledRecordsRoundTripInDeclarationOrder) {
    const std::string auth = R"({"access_token":"a","refresh_token":"r","error":"e","requires_2fa":true,)"
                             R"("attempts_remaining":-1,"backup_attempts_remaining":2147483647})";
    EXPECT_EQ(to_json(decode_auth_response(auth).value()), auth);
    const std::string account =
        R"({"email":"u@corvane.test","first_name":"Ann","last_name":"Lee","firstname":"Ann","lastname":"Lee",)"
        R"("email_verified":false,"confirmed":1,"registered_on":"2024-01-02","is_2fa_enabled":true,"alert_email":false})";
    EXPECT_EQ(to_json(decode_account_info(account).value()), account);
    // Keys in another order read the same; the writer keeps declaration order.
    auto qr = decode_enable_2fa_response(R"({"error":null,"secret":"S3","qrCode":"data:image/png;base64,AA"})").value();
    EXPECT_EQ(qr.qrCode, "data:image/png;base64,AA");
    EXPECT_EQ(to_json(qr), R"({"qrCode":"data:image/png;base64,AA","secret":"S3","error":null})");
    EXPECT_EQ(to_json(decode_verify_2fa_response(R"({"backup_codes":["1","2"],"message":"ok"})").value()),
              R"({"message":"ok","backup_codes":["1","2"],"error":null})");
}

TEST(AccountRecords, BackupCodesEmptyListIsNotAnEmptyField) {
    auto empty = decode_verify_2fa_response(R"({"backup_codes":[]})").value();
    // Must be an ASSERT, since the next line dereferences the optional, which is undefined when it
    // is empty.
    ASSERT_TRUE(empty.backup_codes.has_value());
    EXPECT_TRUE(empty.backup_codes->empty());
    EXPECT_EQ(to_json(empty), R"({"message":null,"backup_codes":[],"error":null})");
    // An explicit null reads the same as a missing key, so only "[]" gives a list that is present
    // and empty.
    auto null = decode_verify_2fa_response(R"({"backup_codes":null})").value();
    EXPECT_FALSE(null.backup_codes.has_value());
}

TEST(AccountRecords, UnlistedKeysAreSkippedWithTheirValues) {
    // The nested "access_token" belongs to the skipped value of "x". It neither fills the field
    // nor counts as a repeat of the outer key, so the result is "outer".
    auto r =
        decode_auth_response(R"({"x":{"access_token":"inner","n":[1,{"a":[]}]},"access_token":"outer","y":[null,true],)"
                             R"("plan":"pro","error":null})")
            .value();
    EXPECT_EQ(r.access_token, "outer");
    EXPECT_FALSE(r.error.has_value());
    auto account = decode_account_info(R"({"email":"a@b.test","subscription":{"tier":3},"phone":"1"})").value();
    EXPECT_EQ(to_json(account).find("subscription"), std::string::npos);
    EXPECT_EQ(account.email, "a@b.test");
}

TEST(AccountRecords, FaultsAreTheDecodeFailure) {
    // Integers must fit 32 bits and be written as integers: 2147483648 is one too many, and 3.0
    // and 3e0 fail although their value is whole. Text after the closing brace also fails, even if
    // it is another valid object.
    const char* auth_faults[] = {
        "",
        "null",
        "[]",
        R"({"error":"a","error":"a"})",  // repeated even with the same value
        R"({"attempts_remaining":2147483648})",
        R"({"attempts_remaining":-2147483649})",
        R"({"attempts_remaining":3.0})",
        R"({"attempts_remaining":3e0})",
        R"({"attempts_remaining":"3"})",
        R"({"requires_2fa":"true"})",
        R"({"access_token":1})",
        R"({} x)",
        R"({}{})",
        R"({"access_token":"a")",
        "<html></html>",
    };
    for (const char* body : auth_faults) {
        auto r = decode_auth_response(body);
        ASSERT_FALSE(r) << body;
        // The message is the same for each fault, so callers can't tell a syntax error from a
        // wrong type or a repeated key.
        EXPECT_EQ(r.error(), "error decoding response body") << body;
    }
    EXPECT_FALSE(decode_account_info(R"({"email_verified":1})"));
    EXPECT_FALSE(decode_account_info(R"({"confirmed":true})"));
    // One element of the wrong type rejects the whole list; the good "1" before it is not kept.
    EXPECT_FALSE(decode_verify_2fa_response(R"({"backup_codes":["1",2]})"));
    EXPECT_FALSE(decode_verify_2fa_response(R"({"backup_codes":"1"})"));
    // The fault is the number under "qrCode". The lower-case "qrcode" is an unlisted key and is
    // skipped.
    EXPECT_FALSE(decode_enable_2fa_response(R"({"qrcode":"x","qrCode":1})"));
    // A repeated key fails even when the second value is null.
    EXPECT_FALSE(decode_api_message(R"({"message":"a","message":null})"));
    EXPECT_EQ(decode_auth_response(R"({"attempts_remaining":-1})").value().attempts_remaining, -1);
    EXPECT_EQ(decode_auth_response(R"({"attempts_remaining":-2147483648})").value().attempts_remaining, INT32_MIN);
}

TEST(AccountRecords, KeysAreMatchedExactly) {
    // `qrcode` and `Access_Token` are other keys, skipped.
    auto qr = decode_enable_2fa_response(R"({"qrcode":"x","QRCODE":"y"})").value();
    EXPECT_FALSE(qr.qrCode.has_value());
    EXPECT_FALSE(decode_auth_response(R"({"Access_Token":"a"})").value().access_token.has_value());
}

TEST(AccountRecords, ReaderOfAnAnswerWhoseBodyDidNotArrive) {
    corvane_core::http::Response cut;
    // A good status does not help when the body failed to arrive.
    cut.status = 200;
    cut.body = std::unexpected(std::string("error reading response body: connection error"));
    auto r = read_json_auth_response(cut);
    ASSERT_FALSE(r);
    // The transport's own message is passed on unchanged and not replaced by the decoding error,
    // so the cause stays visible.
    EXPECT_EQ(r.error(), "error reading response body: connection error");
    cut.body = std::string(R"({"message":"done"})");
    EXPECT_EQ(read_json_api_message(cut).value().message, "done");
}
