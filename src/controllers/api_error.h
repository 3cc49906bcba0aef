#pragma once
// Every error reply of the resource API, each with its status and catalogue key, in one
// table. Handlers name the error; the status and the text follow from it.

#include <array>
#include <string_view>

namespace controllers {

enum class ApiError {
  kResourceNotFound,
  kMethodNotAllowed,
  kIdRequired,
  kInvalidJson,
  kNoDataForUpdate,
  kInvalidFields,       // the text takes the rejected names
  kLockedFields,        // the text takes the locked names
  kInvalidFilterField,  // the text takes the parameter name
  kInvalidSortField,    // the text takes the column name
  kRecordNotFound,
  kCountError,
  kFetchError,
  kSaveError,
  kUpdateError,
  kDeleteError,
  kRawQueryDisabled,
  kRawQueryRequired,
  kRawOnlySelect,
  kRawQueryError,
  kLoginIdentifierRequired,
  kInvalidCredentials,
  kTooManyAttempts,  // the text takes the seconds left
  kInternalError,
};

struct ApiErrorInfo {
  ApiError error;
  unsigned status;
  std::string_view key;  // catalogue key of the reply's text
};

inline constexpr std::array<ApiErrorInfo, 23> kApiErrors = {{
    {ApiError::kResourceNotFound, 404, "resource_not_found"},
    {ApiError::kMethodNotAllowed, 403, "method_not_allowed"},
    {ApiError::kIdRequired, 400, "id_required"},
    {ApiError::kInvalidJson, 400, "invalid_json"},
    {ApiError::kNoDataForUpdate, 400, "no_data_for_update"},
    {ApiError::kInvalidFields, 400, "invalid_fields"},
    {ApiError::kLockedFields, 400, "locked_fields"},
    {ApiError::kInvalidFilterField, 400, "invalid_filter_field"},
    {ApiError::kInvalidSortField, 400, "invalid_sort_field"},
    {ApiError::kRecordNotFound, 404, "record_not_found"},
    {ApiError::kCountError, 500, "count_error"},
    {ApiError::kFetchError, 500, "fetch_error"},
    {ApiError::kSaveError, 500, "save_error"},
    {ApiError::kUpdateError, 500, "update_error"},
    {ApiError::kDeleteError, 500, "delete_error"},
    {ApiError::kRawQueryDisabled, 403, "raw_query_disabled"},
    {ApiError::kRawQueryRequired, 400, "raw_query_required"},
    {ApiError::kRawOnlySelect, 400, "raw_only_select"},
    {ApiError::kRawQueryError, 500, "raw_query_error"},
    {ApiError::kLoginIdentifierRequired, 400, "login_identifier_required"},
    {ApiError::kInvalidCredentials, 401, "invalid_credentials"},
    {ApiError::kTooManyAttempts, 429, "too_many_attempts"},
    {ApiError::kInternalError, 500, "internal_error"},
}};

// The table's row for `error`.
constexpr const ApiErrorInfo& Describe(ApiError error) {
  return kApiErrors[static_cast<size_t>(error)];
}

// Whether `error` answers a statement that the database refused or could not run, or a
// connection that could not be had.
constexpr bool IsDatabaseError(ApiError error) {
  switch (error) {
    case ApiError::kCountError:
    case ApiError::kFetchError:
    case ApiError::kSaveError:
    case ApiError::kUpdateError:
    case ApiError::kDeleteError:
    case ApiError::kRawQueryError:
      return true;
    default:
      return false;
  }
}

// The table is indexed by the enum's value.
static_assert([] {
  for (size_t i = 0; i < kApiErrors.size(); ++i) {
    if (static_cast<size_t>(kApiErrors[i].error) != i) return false;
  }
  return true;
}());

}  // namespace controllers
