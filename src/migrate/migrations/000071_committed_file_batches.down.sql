DROP TABLE committed_file_batches;
