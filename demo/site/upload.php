<?php
// Unrestricted upload: any file, any name, stored where the web server
// serves it from.
if (($_SERVER['REQUEST_METHOD'] ?? '') === 'POST' && isset($_FILES['file'])) {
    $name = basename($_FILES['file']['name']);
    @mkdir(__DIR__ . '/uploads');
    if (move_uploaded_file($_FILES['file']['tmp_name'], __DIR__ . '/uploads/' . $name)) {
        echo "stored uploads/$name\n";
    } else {
        echo "upload failed\n";
    }
    return;
}
?>
<form method="post" enctype="multipart/form-data">
  <input type="file" name="file"> <button>Upload</button>
</form>
