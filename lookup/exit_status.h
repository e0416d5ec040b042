// The program's exit statuses: there are exactly two.

#ifndef PHONEBOOK_LOOKUP_EXIT_STATUS_H_
#define PHONEBOOK_LOOKUP_EXIT_STATUS_H_

namespace phonebook {

inline constexpr int kExitOk = 0;                // a normal run, found or not
inline constexpr int kExitConsoleFailure = 217;  // a console operation failed

}  // namespace phonebook

#endif  // PHONEBOOK_LOOKUP_EXIT_STATUS_H_
