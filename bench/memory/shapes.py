# Makes one of the many-file folders of the memory bench, the same each time:
#   names    50,000 files whose names take 100 to 200 bytes
#   long     200,000 files whose names take 100 to 200 bytes
#   deep     200,000 files under 8 levels of folders
#   million  1,000,000 files
# each file one line, a thousand to a folder.
# Usage: python3 shapes.py FOLDER SHAPE
import os
import random
import sys

root, shape = sys.argv[1], sys.argv[2]
count = {'names': 50000, 'long': 200000, 'deep': 200000, 'million': 1000000}[shape]
random.seed(count)
for i in range(count):
    if shape == 'deep':
        levels = ['level%d-%02d' % (level, (i // 1000) >> (2 * (7 - level)) & 3)
                  for level in range(8)]
        folder = os.path.join(root, *levels)
    else:
        folder = os.path.join(root, 'd%04d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder)
    name = 'file%07d' % i
    if shape in ('names', 'long'):
        name += '-' + 'n' * random.randint(100 - 13, 200 - 13)
    with open(os.path.join(folder, name + '.txt'), 'w') as f:
        f.write('line %d of the file\n' % i)
