add_compile_options(-Wall -Wextra)
if(VESK_WERROR)
  add_compile_options(-Werror)
endif()

if(VESK_SANITIZE)
  add_compile_options(-fsanitize=${VESK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VESK_SANITIZE})
  if(VESK_SANITIZE MATCHES "thread")
    # g++ 12 warns about atomic_thread_fence inside Asio and libstdc++.
    add_compile_options(-Wno-tsan)
  endif()
endif()
