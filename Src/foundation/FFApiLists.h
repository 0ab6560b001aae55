// The functions the engine binds from each media library, one X-macro list
// per library: the version functions first, the rest in alphabetical order.
// A function the engine starts to call is added to its library's list; the
// loader binds it. No header here, so that stand-in libraries for tests can
// use the lists too.
#pragma once

// Lists the library functions by bare name, so that one edit here reaches each place that expands
// a list. A list takes a macro X and applies it to its names; with FF_DECLARE_SLOT, X(av_free)
// becomes an inline pointer ff::av_free of the type of ::av_free, starting as null. A slot can be
// called once it has been filled, not before. The library lists expand into the one namespace ff,
// so a name may stand in one of them and once, or the slot is defined twice. The C run-time list
// expands into namespace crt, apart from them.
#define FF_AVUTIL_FUNCS(X)                                                     \
  X(avutil_version)                                                            \
  X(avutil_configuration)                                                      \
  X(avutil_license)                                                            \
  X(av_bprint_finalize)                                                        \
  X(av_bprint_init)                                                            \
  X(av_buffer_create)                                                          \
  X(av_buffer_is_writable)                                                     \
  X(av_buffer_unref)                                                           \
  X(av_calloc)                                                                 \
  X(av_channel_description)                                                    \
  X(av_channel_layout_copy)                                                    \
  X(av_channel_layout_default)                                                 \
  X(av_channel_layout_describe)                                                \
  X(av_channel_layout_index_from_channel)                                      \
  X(av_channel_layout_standard)                                                \
  X(av_channel_layout_uninit)                                                  \
  X(av_channel_name)                                                           \
  X(av_compare_ts)                                                             \
  X(av_cpu_force_count)                                                        \
  X(av_cpu_max_align)                                                          \
  X(av_default_item_name)                                                      \
  X(av_dict_free)                                                              \
  X(av_dict_get)                                                               \
  X(av_dict_iterate)                                                           \
  X(av_dict_parse_string)                                                      \
  X(av_dict_set)                                                               \
  X(av_display_rotation_get)                                                   \
  X(av_display_rotation_set)                                                   \
  X(av_dynarray_add_nofree)                                                    \
  X(av_fifo_alloc2)                                                            \
  X(av_fifo_can_read)                                                          \
  X(av_fifo_can_write)                                                         \
  X(av_fifo_drain2)                                                            \
  X(av_fifo_freep2)                                                            \
  X(av_fifo_peek)                                                              \
  X(av_fifo_read)                                                              \
  X(av_fifo_write)                                                             \
  X(av_force_cpu_flags)                                                        \
  X(av_fourcc_make_string)                                                     \
  X(av_frame_alloc)                                                            \
  X(av_frame_copy_props)                                                       \
  X(av_frame_free)                                                             \
  X(av_frame_get_buffer)                                                       \
  X(av_frame_make_writable)                                                    \
  X(av_frame_move_ref)                                                         \
  X(av_frame_ref)                                                              \
  X(av_frame_unref)                                                            \
  X(av_free)                                                                   \
  X(av_freep)                                                                  \
  X(av_get_bits_per_pixel)                                                     \
  X(av_get_bytes_per_sample)                                                   \
  X(av_get_cpu_flags)                                                          \
  X(av_get_known_color_name)                                                   \
  X(av_get_media_type_string)                                                  \
  X(av_get_pix_fmt_name)                                                       \
  X(av_get_sample_fmt_name)                                                    \
  X(av_get_sample_fmt_string)                                                  \
  X(av_gettime)                                                                \
  X(av_gettime_relative)                                                       \
  X(av_hwdevice_get_type_name)                                                 \
  X(av_image_copy)                                                             \
  X(av_image_fill_arrays)                                                      \
  X(av_image_get_buffer_size)                                                  \
  X(av_log)                                                                    \
  X(av_log_default_callback)                                                   \
  X(av_log_format_line)                                                        \
  X(av_log_get_flags)                                                          \
  X(av_log_get_level)                                                          \
  X(av_log_set_callback)                                                       \
  X(av_log_set_flags)                                                          \
  X(av_log_set_level)                                                          \
  X(av_malloc)                                                                 \
  X(av_mallocz)                                                                \
  X(av_match_name)                                                             \
  X(av_max_alloc)                                                              \
  X(av_opt_child_class_iterate)                                                \
  X(av_opt_eval_flags)                                                         \
  X(av_opt_eval_int)                                                           \
  X(av_opt_find)                                                               \
  X(av_opt_free)                                                               \
  X(av_opt_get_key_value)                                                      \
  X(av_opt_set_defaults)                                                       \
  X(av_opt_show2)                                                              \
  X(av_parse_cpu_caps)                                                         \
  X(av_parse_time)                                                             \
  X(av_pix_fmt_count_planes)                                                   \
  X(av_pix_fmt_desc_get_id)                                                    \
  X(av_pix_fmt_desc_next)                                                      \
  X(av_realloc_array)                                                          \
  X(av_reduce)                                                                 \
  X(av_rescale_q)                                                              \
  X(av_sample_fmt_is_planar)                                                   \
  X(av_samples_copy)                                                           \
  X(av_strdup)                                                                 \
  X(av_strerror)                                                               \
  X(av_strtod)                                                                 \
  X(av_ts_make_time_string2)                                                   \
  X(av_version_info)
// Each line but the last ends in a backslash, which must be the final character of the line. A
// line comment inside the list would swallow the entries after it, because lines are joined before
// comments are removed; notes on an entry therefore belong above the macro. sws_getCachedContext
// may free the context it is given and return another one when the sizes, formats or flags differ,
// so the caller must replace its pointer with the result and not use the old one. A context ends
// with sws_freeContext, which accepts null. sws_get_class gives the option class without a
// context, enough to look up scaler option names.
#define FF_SWSCALE_FUNCS(X)                                                    \
  X(swscale_version)                                                           \
  X(swscale_configuration)                                                     \
  X(swscale_license)                                                           \
  X(sws_freeContext)                                                           \
  X(sws_get_class)                                                             \
  X(sws_getCachedContext)                                                      \
  X(sws_getContext)                                                            \
  X(sws_isSupportedInput)                                                      \
  X(sws_isSupportedOutput)                                                     \
  X(sws_scale)
// Beyond the version, configuration and license queries this list binds just the option class, so
// no resampling context can be created or run through these slots. The class is enough to test
// whether a name is a resampler option: av_opt_find accepts the address of a class pointer in
// place of an object when AV_OPT_SEARCH_FAKE_OBJ is passed. Code that wants to convert samples
// directly needs the allocation, init, convert and free functions of libswresample added here
// first, since a call to an unlisted name in namespace ff does not compile.
#define FF_SWRESAMPLE_FUNCS(X)                                                 \
  X(swresample_version)                                                        \
  X(swresample_configuration)                                                  \
  X(swresample_license)                                                        \
  X(swr_get_class)
// The prefix does not tell the library: av_packet_alloc, av_bsf_iterate and av_codec_iterate start
// like libavutil names but are exported by libavcodec. A name put in the wrong list still
// compiles, because the slot type comes from the headers and not from the list. A codec context
// goes through avcodec_alloc_context3, avcodec_parameters_to_context when decoding a stream,
// avcodec_open2, the send and receive calls, then avcodec_free_context. One send may yield no
// output or several, so receive is repeated until AVERROR(EAGAIN); sending null starts the drain,
// which ends with AVERROR_EOF. avcodec_get_supported_config can succeed with a null list, meaning
// no restriction is known.
#define FF_AVCODEC_FUNCS(X)                                                    \
  X(avcodec_version)                                                           \
  X(avcodec_configuration)                                                     \
  X(avcodec_license)                                                           \
  X(av_bsf_get_by_name)                                                        \
  X(av_bsf_iterate)                                                            \
  X(av_codec_is_decoder)                                                       \
  X(av_codec_is_encoder)                                                       \
  X(av_codec_iterate)                                                          \
  X(av_new_packet)                                                             \
  X(av_packet_alloc)                                                           \
  X(av_packet_free)                                                            \
  X(av_packet_move_ref)                                                        \
  X(av_packet_rescale_ts)                                                      \
  X(av_packet_side_data_get)                                                   \
  X(av_packet_side_data_new)                                                   \
  X(av_packet_unref)                                                           \
  X(avcodec_alloc_context3)                                                    \
  X(avcodec_descriptor_get)                                                    \
  X(avcodec_descriptor_get_by_name)                                            \
  X(avcodec_descriptor_next)                                                   \
  X(avcodec_find_decoder)                                                      \
  X(avcodec_find_decoder_by_name)                                              \
  X(avcodec_find_encoder)                                                      \
  X(avcodec_find_encoder_by_name)                                              \
  X(avcodec_free_context)                                                      \
  X(avcodec_get_class)                                                         \
  X(avcodec_get_hw_config)                                                     \
  X(avcodec_get_supported_config)                                              \
  X(avcodec_open2)                                                             \
  X(avcodec_parameters_alloc)                                                  \
  X(avcodec_parameters_copy)                                                   \
  X(avcodec_parameters_free)                                                   \
  X(avcodec_parameters_from_context)                                           \
  X(avcodec_parameters_to_context)                                             \
  X(avcodec_receive_frame)                                                     \
  X(avcodec_receive_packet)                                                    \
  X(avcodec_send_frame)                                                        \
  X(avcodec_send_packet)
// Input contexts from avformat_open_input end with avformat_close_input; output contexts end with
// avformat_free_context, after avio_closep if avio_open opened their file. A failed
// avformat_open_input frees a context the caller allocated beforehand, so it must not be freed
// again. av_write_trailer is valid only after avformat_write_header succeeded.
// avformat_find_stream_info takes one dictionary per stream, the array SetupFindStreamInfoOpts
// builds, but may itself add streams: with 2 streams before the call and 3 after it, the array
// still has 2 entries, so the count must be saved beforehand for freeing.
// av_interleaved_write_frame takes over the reference of a counted packet and leaves the packet
// blank.
#define FF_AVFORMAT_FUNCS(X)                                                   \
  X(avformat_version)                                                          \
  X(avformat_configuration)                                                    \
  X(avformat_license)                                                          \
  X(av_demuxer_iterate)                                                        \
  X(av_disposition_to_string)                                                  \
  X(av_find_input_format)                                                      \
  X(av_guess_format)                                                           \
  X(av_guess_frame_rate)                                                       \
  X(av_interleaved_write_frame)                                                \
  X(av_muxer_iterate)                                                          \
  X(av_read_frame)                                                             \
  X(av_write_trailer)                                                          \
  X(avformat_alloc_context)                                                    \
  X(avformat_alloc_output_context2)                                            \
  X(avformat_close_input)                                                      \
  X(avformat_find_stream_info)                                                 \
  X(avformat_free_context)                                                     \
  X(avformat_get_class)                                                        \
  X(avformat_match_stream_specifier)                                           \
  X(avformat_new_stream)                                                       \
  X(avformat_open_input)                                                       \
  X(avformat_write_header)                                                     \
  X(avio_closep)                                                               \
  X(avio_enum_protocols)                                                       \
  X(avio_open)                                                                 \
  X(avio_protocol_get_class)                                                   \
  X(avio_read_to_bprint)                                                       \
  X(avio_size)
// These functions look up and describe filters; none of them creates a filter graph or passes
// frames through one. av_filter_iterate keeps its position in an opaque pointer that must start as
// null, and returns null after the last filter. avfilter_filter_pad_count takes the filter and a
// flag, 0 for inputs and 1 for outputs, and counts the static pads, so a filter whose pads depend
// on its options can report 0. The pad name and type calls do not check their index: for a count
// of 2 the valid indexes are 0 and 1, and a loop must take its bound from the count.
#define FF_AVFILTER_FUNCS(X)                                                   \
  X(avfilter_version)                                                          \
  X(avfilter_configuration)                                                    \
  X(avfilter_license)                                                          \
  X(av_filter_iterate)                                                         \
  X(avfilter_filter_pad_count)                                                 \
  X(avfilter_get_by_name)                                                      \
  X(avfilter_get_class)                                                        \
  X(avfilter_pad_get_name)                                                     \
  X(avfilter_pad_get_type)
// avdevice_register_all has to run before the device formats show up, both in the four next
// functions and in lookups by name through libavformat. Each next function takes the previous
// format and returns the following one: null as argument starts the walk, null as result ends it.
// avdevice_list_input_sources and avdevice_list_output_sinks return the number of devices or a
// negative code, which includes formats that cannot list their devices, so a negative result need
// not mean that the hardware failed. The list they allocate belongs to the caller and goes back
// through avdevice_free_list_devices, which takes the address of the pointer and sets it to null.
#define FF_AVDEVICE_FUNCS(X)                                                   \
  X(avdevice_version)                                                          \
  X(avdevice_configuration)                                                    \
  X(avdevice_license)                                                          \
  X(av_input_audio_device_next)                                                \
  X(av_input_video_device_next)                                                \
  X(av_output_audio_device_next)                                               \
  X(av_output_video_device_next)                                               \
  X(avdevice_free_list_devices)                                                \
  X(avdevice_list_input_sources)                                               \
  X(avdevice_list_output_sinks)                                                \
  X(avdevice_register_all)
// The C run-time functions the engine hands FILE streams and texts through.
#define FF_CRT_FUNCS(X)                                                        \
  X(atoi)                                                                      \
  X(fclose)                                                                    \
  X(ferror)                                                                    \
  X(fflush)                                                                    \
  X(fgets)                                                                     \
  X(fopen)                                                                     \
  X(fprintf)                                                                   \
  X(fputc)                                                                     \
  X(fputs)                                                                     \
  X(fread)                                                                     \
  X(fseek)                                                                     \
  X(ftell)                                                                     \
  X(fwrite)                                                                    \
  X(getenv)                                                                    \
  X(snprintf)                                                                  \
  X(sscanf)                                                                    \
  X(strcmp)                                                                    \
  X(strcspn)                                                                   \
  X(strncmp)                                                                   \
  X(strtod)                                                                    \
  X(strtok)                                                                    \
  X(strtol)                                                                    \
  X(vsnprintf)                                                                 \
  X(vsprintf)
