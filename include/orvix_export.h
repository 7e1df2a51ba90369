/* Visibility and linkage macros shared by the public headers of liborvix. */
#ifndef ORVIX_EXPORT_H
#define ORVIX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ORVIX_API __attribute__((visibility("default")))
#else
#define ORVIX_API
#endif

#ifdef __cplusplus
#define ORVIX_EXTERN_C_BEGIN extern "C" {
#define ORVIX_EXTERN_C_END }
#else
#define ORVIX_EXTERN_C_BEGIN
#define ORVIX_EXTERN_C_END
#endif

#endif /* ORVIX_EXPORT_H */
