// Expects a call to throw exactly the exception type E with the given text.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

// Runs `statement`; if nothing is thrown a failure names the expected type and text. A throw
// derived from std::exception is checked by typeid, so a subclass of ExceptionType does not pass,
// and its what() is then compared as a string. Exceptions not derived from std::exception are not
// caught here. The do-while(false) makes the macro a single statement that takes a semicolon.
#define VQ_EXPECT_ERROR(ExceptionType, statement, expected_message)                                    \
    do {                                                                                               \
        try {                                                                                          \
            statement;                                                                                 \
            ADD_FAILURE() << "expected " #ExceptionType " \"" << (expected_message) << "\", no throw"; \
        } catch (const std::exception& vq_error) {                                                     \
            EXPECT_EQ(typeid(vq_error), typeid(ExceptionType))                                         \
                << "thrown " << typeid(vq_error).name() << ": " << vq_error.what();                    \
            EXPECT_EQ(std::string(vq_error.what()), std::string(expected_message));                    \
        }                                                                                              \
    } while (false)
