/* Decodes a PNG with libpng and writes its rows, as stored (8-bit RGB or gray: the raster of
 * the matching raw PNM), to standard output. bench/png-threads compares them with the input. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: png_rows FILE.png > rows\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 1;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  png_bytep row = NULL;
  if (png == NULL || info == NULL) return 1;
  if (setjmp(png_jmpbuf(png))) {
    fprintf(stderr, "png_rows: %s is not a valid PNG\n", argv[1]);
    return 1;
  }
  png_init_io(png, in);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  size_t bytes = png_get_rowbytes(png, info);
  row = malloc(bytes);
  if (row == NULL) return 1;
  for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) {
    png_read_row(png, row, NULL);
    if (fwrite(row, 1, bytes, stdout) != bytes) return 1;
  }
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  free(row);
  fclose(in);
  return fflush(stdout) == 0 ? 0 : 1;
}
